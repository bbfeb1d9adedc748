#pragma once
// The --info flow: any file qmpost reads or writes, recognised by its content
// and shown as text or JSON on standard output (schema in README).
#include <string>

#include "driver/settings.h"
#include "libs/board/artifact_info.h"
#include "libs/chips/catalogue.h"
#include "libs/core/config.h"

namespace qm {

std::string info_report_text(const ArtifactInfo& info);
std::string info_report_json(const ArtifactInfo& info);

// `chip` is null when --chipname was not given (images and efuse maps then
// fail their "chip" check). A failed check ends the run with status 1 after
// the report.
void run_info_flow(const Chip* chip, const InspectSettings& settings, const Config& config);

}  // namespace qm
