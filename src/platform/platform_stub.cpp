// Placeholder until the platform layer lands.
#include "platform/platform.h"

#include <cstdio>

namespace qm::platform {
std::string system_name() { return "Linux"; }
bool is_supported() { return true; }
void enable_console_colour() {}
int read_key_no_echo() { return std::getchar(); }
}  // namespace qm::platform
