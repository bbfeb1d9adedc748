#pragma once
// Windows only: conversions between UTF-16 and UTF-8 and the system's
// message for an error code.
#ifdef _WIN32
#include <string>
#include <string_view>

namespace qm::platform {

std::string utf8_of(std::wstring_view wide);
std::wstring wide_of(std::string_view utf8);
// FormatMessage's text for the error (one line, no trailing full stop), or
// "Windows error N".
std::string windows_error_text(unsigned long code);

}  // namespace qm::platform
#endif
