#pragma once
// What atomic output writing needs from the operating system: new files made
// exclusively, whole writes, one-step replacement of a target, and clean-up
// of temporary files when the process is told to end. Errors are errno
// values (Windows errors are mapped to the nearest one) or the system's text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::platform {

// Makes `path` for writing; fails (EEXIST) when the name exists. With
// `owner_only`, the file is readable and writable by its owner alone from the
// moment it exists (POSIX: mode 0600; Windows: a protected access list that
// grants the current user alone full access, nothing inherited). Returns a
// descriptor, or -1 with the errno value in `error`.
int create_new_file(const std::filesystem::path& path, bool owner_only, int& error);
// Writes all of `data`; 0 or the errno value of the failure. Safe on any thread.
int write_all(int fd, const void* data, std::size_t size);
// Sets the permission bits (POSIX; Windows has none, `mode` is ignored there)
// and closes. 0 or the errno value of the first failure.
int close_file(int fd, unsigned mode);
// Starts writing `size` bytes at `offset` of an open file to disk without
// waiting for it (Linux: sync_file_range; elsewhere nothing). For a file that
// will be renamed over an existing one: the file system would start that
// writing at the rename itself (ext4's auto_da_alloc, btrfs likewise), on the
// thread that commits the run. Safe on any thread; failures are not errors
// (the rename still writes what is left).
void start_writeback(int fd, std::uint64_t offset, std::uint64_t size);
// Puts `from` in the place of `to` in one step (POSIX rename; Windows
// MoveFileExW with replace-existing and write-through). An existing `to` is
// replaced whole; a reader sees the old file or the new one, never a mix.
// Returns the system's error text, empty on success.
std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file by its native name; safe inside a signal handler.
void remove_file_now(const std::filesystem::path::value_type* name);
// Permission bits of a new file: 0666 less the umask (Windows: 0666).
unsigned default_new_file_mode();
// The owner of the symbolic link `link` ("uid 1001") when it is neither the
// running user nor the owner of the directory holding it; nullopt when the
// link is trusted or cannot be examined. (Windows: always nullopt; links
// are not followed there, see file_io.cpp.)
std::optional<std::string> foreign_link_owner(const std::filesystem::path& link);

// True when the file belongs to the running user (Windows: always; its files
// carry no POSIX permission bits to take over).
bool owned_by_current_user(const std::filesystem::path& path);
// Mode bits a replaced file may hand on to its successor: the permission
// bits without setuid, setgid and sticky.
inline constexpr unsigned kCarriedModeBits = 0777;

// The id of this process, and whether a process of that id exists (a
// process of another user counts; a reused id makes it look alive).
long current_process_id();
bool process_exists(long pid);

// Runs `cleanup` when the process is told to end (SIGINT, SIGTERM, SIGHUP;
// Windows: Ctrl+C, Ctrl+Break and the console window closing), then lets it
// end as it would have. Installed once; later calls change the function.
void on_termination(void (*cleanup)());
// While one is alive, `cleanup` does not run: a termination that arrives
// waits until the last one ends, so the cleanup never sees a half-changed list.
class TerminationDeferred {
public:
    TerminationDeferred();
    ~TerminationDeferred();
    TerminationDeferred(const TerminationDeferred&) = delete;
    TerminationDeferred& operator=(const TerminationDeferred&) = delete;
};

}  // namespace qm::platform
