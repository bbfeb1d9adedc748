#pragma once
// Whole-file reads and atomic whole-file writes. Every output file goes to a
// temporary file in the target directory and is renamed over the target, so a
// failed run never leaves a half-written file. A replaced file keeps its
// permission bits when it belongs to the running user (never the setuid and
// setgid bits); one of another user's gets the mode of a new file.
//
// Every reader and writer takes the run's OutputBatch (null: none). With one,
// the renames wait: each output stays in its temporary file, reads of that
// path through the batch see the new content, and commit() renames them all
// at the end, with SIGINT, SIGTERM and SIGHUP held until the last
// rename (a run commits whole or not at all). A batch that is not committed
// (a failed run, an exception, SIGINT or SIGTERM) removes its temporary files
// and leaves every target as it was. A temporary file's name carries the
// process id of its run; one left by a run that was killed (SIGKILL) is
// removed by the next run that writes in that folder, once its process is gone.
//
// An output path that is a symbolic link is followed only when the link
// belongs to the running user or to the owner of the directory holding it
// (the rule of the kernel's protected_symlinks), so a link planted by another
// user in a shared directory cannot redirect a write.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/core/bytes.h"
#include "libs/core/error.h"

namespace qm {

class RunRecorder;
class OutputBatch;

// How much an input may hold, by what it is for: a file larger than its
// purpose allows is refused before it is read ("too large"), and only
// regular files are read ("not a regular file": a FIFO or a device would
// block the run or grow without end).
inline constexpr uint64_t kSecretFileLimit = 16 * 1024;          // a key text, PIN or passphrase (file:PATH)
inline constexpr uint64_t kKeyFileLimit = 64 * 1024;             // a PEM key file
inline constexpr uint64_t kHeaderAppendLimit = 1024 * 1024;      // --hd_append
inline constexpr uint64_t kInputFileLimit = uint64_t{1} << 30;   // images, flash images, board files

// Throws Error (diagnostic "<path>: cannot read: <reason>") when the file cannot be read.
// `outputs`: the run's batch, whose staged files are read as they stand.
Bytes read_file(const OutputBatch* outputs, const std::filesystem::path& path);
std::string read_text_file(const OutputBatch* outputs, const std::filesystem::path& path);
// The same with the size cap of the file's purpose.
Bytes read_input_file(const OutputBatch* outputs, const std::filesystem::path& path, uint64_t limit);
std::string read_key_file(const OutputBatch* outputs, const std::filesystem::path& path);  // kKeyFileLimit
// Reads into `out`; returns false and sets `error` to the system's text on failure.
bool try_read_file(const OutputBatch* outputs, const std::filesystem::path& path, Bytes& out, std::string& error,
                   uint64_t limit = kInputFileLimit);

// True when the two paths name one file: the same file for existing ones
// (through links, hard links and any spelling), the same place otherwise.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Staging an output on an input the batch protects, or on an output it
// reserved for another role, throws OutputCollision (nothing is written: the
// batch is not committed).
class OutputCollision : public Error {
public:
    // `output` would land on `other` (an input, or another output).
    OutputCollision(std::string message, std::filesystem::path output, std::filesystem::path other)
        : Error(ErrorKind::diagnostic, std::move(message)), output_(std::move(output)), other_(std::move(other)) {}
    const std::filesystem::path& output() const noexcept { return output_; }
    const std::filesystem::path& other() const noexcept { return other_; }

private:
    std::filesystem::path output_, other_;
};
// A file the run reads or writes, with the part it plays ("the image",
// "the report (--report)"), for the check that no output lands on an input.
struct FileRole {
    std::string role;
    std::string path;
    // An input the run itself may write before reading it (the efuse map
    // --mkflash checks against is the one the run writes).
    bool made_by_the_run = false;
};

// While one is alive, writes into `outputs` (null: none) to `path` are the
// reserved output's own.
class ReservedOutputWrite {
public:
    ReservedOutputWrite(OutputBatch* outputs, const std::filesystem::path& path);
    ~ReservedOutputWrite();
    ReservedOutputWrite(const ReservedOutputWrite&) = delete;
    ReservedOutputWrite& operator=(const ReservedOutputWrite&) = delete;

private:
    OutputBatch* outputs_;
    std::filesystem::path previous_;
};
// While one is alive, the outputs written into `outputs` (null: none) are
// named `role` in the message of a collision ("the OTA files of app.bin
// would land on ...").
class WritingAs {
public:
    WritingAs(OutputBatch* outputs, std::string role);
    ~WritingAs();
    WritingAs(const WritingAs&) = delete;
    WritingAs& operator=(const WritingAs&) = delete;

private:
    OutputBatch* outputs_;
    std::string previous_;
};
// An input read whole that must be a regular file of at most `max_size`
// bytes: a FIFO, device or directory is refused before it is opened
// ("<path>: not a regular file"), a larger file before it is read
// ("<path>: N bytes, more than the M bytes ..."). Throws Error (diagnostic).
Bytes read_bounded_input(const OutputBatch* outputs, const std::filesystem::path& path, uint64_t max_size,
                         std::string_view limit_what);

// Throws Error (diagnostic "<path>: cannot write: <reason>") when the file cannot be written.
void write_file_atomic(OutputBatch* outputs, const std::filesystem::path& path, ByteView data);
// The same file made of `parts` one after the other (a header and the data
// it describes, say), written from where they lie without joining them first.
void write_file_atomic(OutputBatch* outputs, const std::filesystem::path& path, std::span<const ByteView> parts);
void write_text_file_atomic(OutputBatch* outputs, const std::filesystem::path& path, std::string_view text);
// For files that hold secrets in the clear (the plain efuse map with its keys):
// written the same way, but readable and writable by the owner alone (0600),
// also when an existing file is replaced.
void write_private_file_atomic(OutputBatch* outputs, const std::filesystem::path& path, ByteView data);
// A copy that takes the permission bits of its source.
void write_file_atomic_with_mode(OutputBatch* outputs, const std::filesystem::path& path, ByteView data,
                                 std::filesystem::perms mode);
// For names that come from input data: a symbolic link at the path is never
// followed; the file replaces the link itself.
void write_file_atomic_no_follow(OutputBatch* outputs, const std::filesystem::path& path, ByteView data);

// A mark of what this run has done to the file at `path`: two marks of one
// path compare equal when no output of the run was staged on it and none
// removed between them, so bytes a step kept from the file are still its
// bytes. Without a batch nothing is known, and no two marks compare equal.
class OutputMark {
public:
    OutputMark() = default;
    friend bool operator==(const OutputMark& a, const OutputMark& b) {
        return a.known_ && b.known_ && a.change_ == b.change_;
    }

private:
    friend OutputMark output_mark(const OutputBatch* outputs, const std::filesystem::path& path);
    bool known_ = false;
    uint64_t change_ = 0;  // the run's last change of the file (0: none)
};
OutputMark output_mark(const OutputBatch* outputs, const std::filesystem::path& path);

// Removes an output: a staged one is dropped (the target keeps what it held
// before the run), any other file is deleted. False with `error` on failure.
bool remove_output(OutputBatch* outputs, const std::filesystem::path& path, std::string& error);

// An output made in steps, for work split between threads: the constructor
// makes the temporary file (on the thread that owns the batch), write() may
// run on another thread (it touches nothing but the file), and close() stages
// or renames the file as write_file_atomic does, throwing the same errors
// (a failed write is told there). A file never closed is removed.
class OutputFile {
public:
    OutputFile(OutputBatch* outputs, const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void write(std::span<const ByteView> parts);
    // Writes `data` at `offset` (a header left blank and filled in once the
    // data behind it are known); the next write() goes on at the end.
    void write_at(uint64_t offset, ByteView data);
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class OutputBatch {
public:
    // Opens the batch of a run; each file written or removed through it, and
    // its commit, are told to `recorder` (none: a test, a tool).
    OutputBatch();
    explicit OutputBatch(RunRecorder& recorder);
    ~OutputBatch();  // removes the temporary files of what was not committed
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;
    // Renames every staged file over its target, in the order written.
    void commit();

    // The inputs no output may replace and the outputs the run has named,
    // before its first write; staging an output on one of them (but a
    // reserved output's own write) throws OutputCollision.
    void protect_input(const std::filesystem::path& path, std::string role);
    void reserve_output(const std::filesystem::path& path, std::string role);
    // The role of the reserved output `path` is, if it is one.
    std::optional<std::string> reserved_output_role(const std::filesystem::path& path) const;

    struct State;  // what is staged and guarded (file_io.cpp)
    State& state() const { return *state_; }

private:
    explicit OutputBatch(RunRecorder* recorder);
    std::unique_ptr<State> state_;
};

}  // namespace qm
