// Linux and macOS side of files.h.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/files.h"

namespace qm::platform {

int create_new_file(const std::filesystem::path& path, bool, int& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    error = fd < 0 ? errno : 0;
    return fd;
}

int write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int close_file(int fd, unsigned mode) {
    int e = 0;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    return e;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t size) {
#ifdef __linux__
    // A size of zero would mean "to the end of the file" to sync_file_range, so an empty range is
    // skipped rather than starting writeback of everything past the offset.
    if (size > 0)
        ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)size;
#endif
}

std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // On POSIX, rename replaces an existing target in one step, so `to` is either the old file or
    // the new one for any reader.
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::strerror(errno);
}

void remove_file_now(const char* name) { ::unlink(name); }

unsigned default_new_file_mode() {
    // The umask can only be read by setting it, so the second call puts the old value straight
    // back. With a umask of 022 the result is 0666 & ~022 = 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::optional<std::string> foreign_link_owner(const std::filesystem::path& link) {
    struct stat l {}, dir {};
    // A bare file name has an empty parent path, so the current directory is examined in its
    // place.
    std::filesystem::path dir_path = link.parent_path().empty() ? std::filesystem::path(".") : link.parent_path();
    // lstat examines the link itself, not its target. A link owned by the effective user or by the
    // directory's owner counts as trusted, and a failed lstat or stat gives nullopt.
    if (::lstat(link.c_str(), &l) == 0 && ::stat(dir_path.c_str(), &dir) == 0 && l.st_uid != ::geteuid() &&
        l.st_uid != dir.st_uid)
        return "uid " + std::to_string(l.st_uid);
    return std::nullopt;
}

bool owned_by_current_user(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

long current_process_id() { return static_cast<long>(::getpid()); }

bool process_exists(long pid) {
    // Zero and negative ids are reported as existing. Signal 0 only probes: EPERM means a process
    // of another user holds the id, so any error other than ESRCH counts as alive.
    if (pid <= 0) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

namespace {

void (*termination_cleanup)() = nullptr;
// Per thread: the signal mask is per thread, and the outermost object restores it.
thread_local sigset_t deferred_old;
thread_local int deferred_depth = 0;

extern "C" void run_cleanup_on_signal(int sig) {
    // After the cleanup, the default disposition is restored and the signal is raised again, so
    // the process ends exactly as that signal would have ended it.
    if (termination_cleanup) termination_cleanup();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void on_termination(void (*cleanup)()) {
    termination_cleanup = cleanup;
    // The handlers are registered only once, but the cleanup pointer above is replaced on every
    // call.
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::signal(SIGINT, run_cleanup_on_signal);
    std::signal(SIGTERM, run_cleanup_on_signal);
    std::signal(SIGHUP, run_cleanup_on_signal);
}

TerminationDeferred::TerminationDeferred() {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &old);
    // Only the outermost object saves the mask, because a nested one would save a mask that
    // already blocks these signals. Pending signals are delivered when the outermost destructor
    // restores the saved mask.
    if (deferred_depth++ == 0) deferred_old = old;
}

TerminationDeferred::~TerminationDeferred() {
    if (--deferred_depth == 0) sigprocmask(SIG_SETMASK, &deferred_old, nullptr);
}

}  // namespace qm::platform
#endif
