#pragma once
// A file's description (libs/board/artifact_info.h) as the inspecting flows
// print it: text, one line a field and a check, and the JSON document.
#include <string>
#include <string_view>

#include "libs/board/artifact_info.h"

namespace qm {

// `title` starts the first line ("Info", "Verify"); `document` names the JSON document.
std::string artifact_report_text(const ArtifactInfo& info, std::string_view title, const ArtifactVerdict& verdict);
std::string artifact_report_json(const ArtifactInfo& info, std::string_view document, const ArtifactVerdict& verdict);

std::string info_report_text(const ArtifactInfo& info);
std::string info_report_json(const ArtifactInfo& info);

}  // namespace qm
