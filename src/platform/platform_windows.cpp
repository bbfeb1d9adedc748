// Windows: console virtual terminal processing for the colour codes and
// single-key reads without echo.
#ifdef _WIN32
#include <conio.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_text.h"

namespace qm::platform {

// Converts in two passes: a first call with no output buffer returns the UTF-8 length, and a
// second fills a string of exactly that size. An empty view returns at once, because a zero length
// could not be told apart from a failed call.
std::string utf8_of(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    // A failed sizing call (n of 0) yields an empty string rather than a negative size.
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Mirrors utf8_of in the other direction: it sizes first, then converts into a string of exactly
// that many UTF-16 units.
std::wstring wide_of(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string windows_error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // buf, hence the cast of &buf and the LocalFree below. Language 0 lets the system choose the
    // language.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n > 0 ? utf8_of(std::wstring_view(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    // System messages end in a full stop and CRLF, so trimming dots, spaces and line ends from the
    // back leaves one line, e.g. "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // A code the system has no text for falls back to its number, e.g. 12345 gives "Windows error
    // 12345".
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

namespace {
// Zero means no code page has been recorded yet (GetConsoleOutputCP also returns 0 without a
// console), and it keeps restore_output_cp from acting.
UINT saved_output_cp = 0;
void restore_output_cp() {
    if (saved_output_cp) SetConsoleOutputCP(saved_output_cp);
}
}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int n = 0;
    // The wide command line is split here instead of trusting argv, whose text is in the code
    // page; argc and argv are used only when that split fails.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    if (!wide) return {argv, argv + argc};
    for (int i = 0; i < n; ++i) args.push_back(utf8_of(wide[i]));
    LocalFree(wide);
    // What the program prints is UTF-8; the console shows it so while it runs.
    if (!saved_output_cp && (saved_output_cp = GetConsoleOutputCP()) != 0 && saved_output_cp != CP_UTF8) {
        // The switch happens at most once per process and only when the page differs from UTF-8;
        // the atexit handler then puts the recorded page back on normal exit.
        SetConsoleOutputCP(CP_UTF8);
        std::atexit(restore_output_cp);
    }
    return args;
}

std::string system_name() { return "Windows"; }

std::filesystem::path executable_path(const char* argv0) {
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // The buffer holds the longest path Windows allows; n equal to the buffer size means the name
    // was cut, so only a smaller n is trusted.
    if (n > 0 && n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    std::error_code ec;
    return std::filesystem::absolute(argv0 ? argv0 : "", ec);
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

void enable_console_colour() {
    // Only the first call touches the console mode; later calls return at once.
    static bool done = false;
    if (done) return;
    done = true;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when output is redirected to a file or pipe, and the mode is then left
    // alone; otherwise virtual terminal processing is added to the existing flags.
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int read_key_no_echo() {
    DWORD mode = 0;
    // GetConsoleMode fails on a handle that is not a console, which is how redirected input is
    // recognised.
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
        // Redirected input: one byte as it comes.
        int c = std::getchar();
        return c == EOF ? -1 : c;
    }
    // Reads until a key that stands for a character, so a prefix code or the code after it is
    // never returned.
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

// Empty, because _getch reads never echo and there is no console mode to hold across reads.
RawInputSession::RawInputSession() {}
RawInputSession::~RawInputSession() {}

}  // namespace qm::platform
#endif
