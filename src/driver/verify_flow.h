#pragma once
// The --verify flow: one image checked against its chip, the anchors of
// trust and the key given, reported as text or JSON on standard output.
#include <string>

#include "driver/settings.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify.h"
#include "libs/core/config.h"

namespace qm {

// The efuse anchor of trust: the public key hashes of an efuse data file
// (plain or protected) or a raw map, read for the chip. A file that cannot be
// opened under the protection key or pincode sets `efuse_problem`.
void load_efuse_anchor(const Chip& chip, const std::string& path, const EfuseProtection& protection,
                       const std::optional<std::string>& pincode, ImageVerifyOptions& options);

// The report as text (one line a check) and as JSON (schema in README).
std::string verify_report_text(const ImageVerifyReport& report);
std::string verify_report_json(const ImageVerifyReport& report);

// Runs the flow; a failed check ends the run with status 1 after the report.
void run_verify_flow(const Chip& chip, const InspectSettings& settings, const Config& config);

}  // namespace qm
