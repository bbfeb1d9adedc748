// Windows: console virtual terminal processing for the colour codes and
// single-key reads without echo.
#ifdef _WIN32
#include <conio.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace qm::platform {

std::string system_name() { return "Windows"; }

std::filesystem::path executable_path(const char* argv0) {
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n > 0 && n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    std::error_code ec;
    return std::filesystem::absolute(argv0 ? argv0 : "", ec);
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

void enable_console_colour() {
    static bool done = false;
    if (done) return;
    done = true;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int read_key_no_echo() {
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
        // Redirected input: one byte as it comes.
        int c = std::getchar();
        return c == EOF ? -1 : c;
    }
    for (;;) {
        int c = _getch();
        // Arrow and function keys arrive as a prefix and a second code and
        // stand for no character; they are skipped.
        if (c == 0 || c == 0xE0) {
            (void)_getch();
            continue;
        }
        return c;
    }
}

// _getch never echoes; nothing to hold.
bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

// Windows writes no core files of its own accord.
bool disable_core_dumps() { return true; }

RawInputSession::RawInputSession() {}
RawInputSession::~RawInputSession() {}

}  // namespace qm::platform
#endif
