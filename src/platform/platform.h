#pragma once
// What the tool needs from the operating system: the platform check, console
// colour, and raw single-key input without echo.
#include <string>

namespace qm::platform {

// Name of the operating system this build runs on ("Linux", "Darwin", "Windows", ...).
std::string system_name();
// True on Windows, Linux and macOS.
bool is_supported();
// Makes the console show ANSI colour codes (Windows: virtual terminal processing).
void enable_console_colour();
// Reads one key from the console without echo (raw mode while reading; falls
// back to a plain read when standard input is not a terminal). Returns the
// character, or -1 when input has ended.
int read_key_no_echo();

}  // namespace qm::platform
