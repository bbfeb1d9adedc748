#pragma once
#include <string_view>

namespace qm {

// The version shown in the log, in every JSON document and at the top of the
// release note: the project version CMakeLists.txt declares.
inline constexpr std::string_view kVersion = "v" QMPOST_VERSION;

}  // namespace qm
