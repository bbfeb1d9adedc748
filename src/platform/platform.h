#pragma once
// What the tool needs from the operating system: the platform check, console
// colour, and raw single-key input without echo.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The command line as UTF-8 strings, the program's name first. Windows: read
// from the wide command line (argv holds the code page's text there), and
// the console is set to show UTF-8 while the program runs.
std::vector<std::string> utf8_arguments(int argc, char** argv);
// Name of the operating system this build runs on ("Linux", "Darwin", "Windows", ...).
std::string system_name();
// True on Windows, Linux and macOS.
bool is_supported();
// True for the system names the tool runs on.
bool is_supported_name(std::string_view name);
// The running program's own file (for finding files beside it); `argv0` is
// the fallback where the system cannot tell.
std::filesystem::path executable_path(const char* argv0);
// True when standard output (or standard error) is a terminal.
bool stdout_is_terminal();
bool stderr_is_terminal();
// Makes the console show ANSI colour codes (Windows: virtual terminal processing).
void enable_console_colour();
// Reads one key from the console without echo (raw mode while reading; falls
// back to a plain read when standard input is not a terminal). Returns the
// character, or -1 when input has ended.
int read_key_no_echo();

// True when standard input is a terminal (a prompt can be answered).
bool stdin_is_terminal();
// Keeps secrets held in memory out of core dumps: no core file, and the
// process not dumpable. Best effort; returns false when the system refused.
bool disable_core_dumps();

// Holds the console in raw mode without echo for its whole lifetime, so that a
// key typed between two reads of one entry is not echoed either; reads inside
// it do not switch modes again. Does nothing when standard input is not a
// terminal, and on Windows, whose single-key reads never echo.
class RawInputSession {
public:
    RawInputSession();
    ~RawInputSession();
    RawInputSession(const RawInputSession&) = delete;
    RawInputSession& operator=(const RawInputSession&) = delete;
};

}  // namespace qm::platform
