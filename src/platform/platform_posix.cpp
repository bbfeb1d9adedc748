// Linux and macOS: uname, ANSI colour as it is, and termios raw mode for keys.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/utsname.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/platform.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <vector>
#endif

namespace qm::platform {

namespace {

// Puts the terminal of standard input into raw mode and puts the previous
// settings back when it goes out of scope, whatever way the read ends.
class RawTerminal {
public:
    RawTerminal() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // TCSANOW rather than TCSAFLUSH: keys typed ahead must not be dropped.
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// Depth of the RawInputSession objects alive; the outermost one owns the mode.
int session_depth = 0;
std::optional<RawTerminal> session_terminal;

int read_one_byte() {
    unsigned char c = 0;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string system_name() {
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    return u.sysname;
}

std::filesystem::path executable_path(const char* argv0) {
    std::error_code ec;
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) == 0) {
        auto p = std::filesystem::weakly_canonical(buf.data(), ec);
        if (!ec) return p;
    }
#else
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !p.empty()) return p;
#endif
    return std::filesystem::absolute(argv0 ? argv0 : "", ec);
}

// ANSI codes work on these terminals as they are.
void enable_console_colour() {}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

int read_key_no_echo() {
    if (!isatty(STDIN_FILENO) || session_depth > 0) return read_one_byte();
    RawTerminal raw;
    return read_one_byte();
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool disable_core_dumps() {
    rlimit none{0, 0};
    bool ok = setrlimit(RLIMIT_CORE, &none) == 0;
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    // Also keeps a core_pattern pipe handler and ptrace of other users' tools
    // away. (Not in a sanitizer build: its leak check at exit needs ptrace.)
    ok = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ok;
#endif
    return ok;
}

RawInputSession::RawInputSession() {
    if (session_depth++ == 0 && isatty(STDIN_FILENO)) session_terminal.emplace();
}

RawInputSession::~RawInputSession() {
    if (--session_depth == 0) session_terminal.reset();
}

}  // namespace qm::platform
#endif
