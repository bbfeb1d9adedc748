#pragma once
#include <string_view>

namespace qm {

// The version shown in the log, in every JSON document and at the top of the
// release note.
inline constexpr std::string_view kVersion = "v1.4.1";

}  // namespace qm
