#pragma once
// The --verify flow: a file checked against its chip, the anchors of trust and
// the key given, reported as text or JSON on standard output. An image is
// verified directly; a container (OTA package, xz stream, hash file,
// whole-flash image) has its own digest or CRC checked and the images inside
// verified with the same anchors.
#include <map>
#include <string>

#include "driver/settings.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify.h"
#include "libs/core/config.h"
#include "libs/core/context.h"

namespace qm {

// The report as text (one line a check) and as JSON (docs/schema/verify.schema.json).
std::string verify_report_text(const ImageVerifyReport& report, const std::string& chip_note = {},
                               const std::string& hint = {});
std::string verify_report_json(const ImageVerifyReport& report, const std::string& chip_note = {},
                               const std::string& hint = {});

// Runs the flow; `chip` is null without --chipname. Anything short of an
// anchored PASS ends the run with status 1 after the report.
void run_verify_flow(Context& ctx, const Chip* chip, const InspectSettings& settings, const Config& config);

}  // namespace qm
