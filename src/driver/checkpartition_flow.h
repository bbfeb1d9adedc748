#pragma once
// The --checkpartition flow: a whole-flash image checked part by part (boot2,
// the partition table, every entry) with the anchors of trust given, its parts
// dumped into `outdir` (the current directory by default, --outdir). The log tells the report's lines; with
// --format json standard output is one document (docs/schema/checkpartition.schema.json).
#include <string>

#include "driver/settings.h"
#include "libs/board/flash_image_check.h"
#include "libs/chips/catalogue.h"
#include "libs/core/config.h"
#include "libs/core/context.h"

namespace qm {

std::string checkpartition_report_json(const FlashCheckReport& report, const std::string& file, const Chip& chip);
// The text view of the check: its lines, told to the log in order.
void log_flash_check(Context& ctx, const FlashCheckReport& report);

// A failed check ends the run with status 1, after the dump's files were kept.
void run_checkpartition_flow(Context& ctx, const Chip& chip, const InspectSettings& settings, const Config& config,
                             const std::string& outdir = ".");

}  // namespace qm
