// Windows side of files.h.
#ifdef _WIN32
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/windows_text.h"

namespace qm::platform {

namespace {

// Codes not listed here all become EIO.
int errno_of(DWORD e) {
    switch (e) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
    }
}

// An access list that grants the current user alone full access, protected
// from what the folder would pass on. Empty when the user cannot be told.
class OwnerOnlyDescriptor {
public:
    OwnerOnlyDescriptor() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        // The first call is made only to learn the buffer size it needs; the second call fills
        // user_. Any failure leaves ready_ false, so get() returns nullptr.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        bool ok = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!ok) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        // The list has room for its header, one allow entry and the user's SID.
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        // SE_DACL_PROTECTED stops the folder's inheritable entries from joining the list, so the
        // single entry for the current user is all there is.
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
            !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        ready_ = true;
    }
    SECURITY_DESCRIPTOR* get() { return ready_ ? &sd_ : nullptr; }

private:
    // user_ holds the SID that acl_'s entry copies, and acl_ is the list that sd_ points into, so
    // both must live as long as the descriptor is used.
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR sd_{};
    bool ready_ = false;
};

}  // namespace

int create_new_file(const std::filesystem::path& path, bool owner_only, int& error) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // The descriptor is built even when owner_only is false; in that case sa keeps a null
    // descriptor, which means the default security.
    OwnerOnlyDescriptor owner;
    if (owner_only) {
        sa.lpSecurityDescriptor = owner.get();
        // Never write a secret into a file that others could read.
        if (!sa.lpSecurityDescriptor) {
            error = EACCES;
            return -1;
        }
    }
    // CREATE_NEW fails on an existing name, which errno_of maps to EEXIST. The share flags let
    // other handles read the file, and rename or delete it, while it is open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = errno_of(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    // If the C runtime refuses the handle, the handle is closed here and the file just made is
    // deleted, so no empty file is left behind.
    if (fd < 0) {
        error = EMFILE;
        CloseHandle(h);
        DeleteFileW(path.c_str());
        return -1;
    }
    error = 0;
    return fd;
}

int write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // _write takes an unsigned count and returns an int, so each call is capped at 1 GiB. For
        // example, 3 GiB goes out in three calls.
        unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        int n = _write(fd, p, chunk);
        if (n < 0) return errno ? errno : EIO;
        // A write that accepts nothing is reported as a full disk instead of looping forever.
        if (n == 0) return ENOSPC;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int close_file(int fd, unsigned) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // The data reaches the disk before the file takes the target's place.
    int e = (h != INVALID_HANDLE_VALUE && !FlushFileBuffers(h)) ? errno_of(GetLastError()) : 0;
    if (_close(fd) != 0 && e == 0) e = errno ? errno : EIO;
    return e;
}

// MoveFileExW with write-through writes the file at the rename anyway.
void start_writeback(int, std::uint64_t, std::uint64_t) {}

std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // With write-through, the move returns only after it has been flushed to disk.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return windows_error_text(GetLastError());
}

void remove_file_now(const wchar_t* name) { DeleteFileW(name); }

unsigned default_new_file_mode() { return 0666; }

std::optional<std::string> foreign_link_owner(const std::filesystem::path&) { return std::nullopt; }

bool owned_by_current_user(const std::filesystem::path&) { return true; }

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_exists(long pid) {
    if (pid <= 0) return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // OpenProcess fails with ERROR_INVALID_PARAMETER when no process has the id. Other failures,
    // such as access denied, count as alive.
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    // A handle to a process that has already exited can still be opened, so the exit code tells
    // whether it is still running.
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

namespace {

// The mutex is recursive so that a thread holding a TerminationDeferred can nest another one, or
// call on_termination, without deadlocking itself.
std::recursive_mutex termination_mutex;
void (*termination_cleanup)() = nullptr;

BOOL WINAPI run_cleanup_on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Runs on a thread of its own: waits for the writer to finish a
        // change to its list, then keeps the lock, so nothing new is made
        // between the clean-up and the end of the process.
        termination_mutex.lock();
        if (termination_cleanup) termination_cleanup();
        // The lock is never released, so a TerminationDeferred on another thread blocks until the
        // process has ended.
        return FALSE;  // the default handler ends the process
    default: return FALSE;
    }
}

}  // namespace

void on_termination(void (*cleanup)()) {
    std::lock_guard<std::recursive_mutex> lock(termination_mutex);
    termination_cleanup = cleanup;
    static bool installed = false;
    if (installed) return;
    // installed becomes true only when registration succeeds, so a failed registration is tried
    // again on the next call.
    installed = SetConsoleCtrlHandler(run_cleanup_on_console_event, TRUE) != 0;
}

// Unlike the POSIX side, this lock is shared by all threads: a TerminationDeferred on another
// thread waits until this one ends.
TerminationDeferred::TerminationDeferred() { termination_mutex.lock(); }
TerminationDeferred::~TerminationDeferred() { termination_mutex.unlock(); }

}  // namespace qm::platform
#endif
