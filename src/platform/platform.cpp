/*
 * Decides whether the running, or a named, operating system is one the tool supports.
 */
#include "platform/platform.h"

namespace qm::platform {

bool is_supported_name(std::string_view name) { return name == "Linux" || name == "Darwin" || name == "Windows"; }

bool is_supported() { return is_supported_name(system_name()); }

}  // namespace qm::platform
