#include "libs/core/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "libs/core/error.h"
#include "libs/core/run_record.h"
#include "libs/core/secret.h"
#include "platform/files.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadSlack = 64;

bool read_whole_file(const fs::path& path, Bytes& out, std::string& error, uint64_t limit) {
    out.clear();
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (fs::is_directory(st)) {
        error = std::strerror(EISDIR);
        return false;
    }
    // A FIFO would block the run, a device grow without end: only regular
    // files are read.
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
        error = "not a regular file";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = std::strerror(errno ? errno : ENOENT);
        return false;
    }
    f.seekg(0, std::ios::end);
    auto size = f.tellg();
    if (size < 0) {
        error = "cannot determine the file size";
        return false;
    }
    if (static_cast<uint64_t>(size) > limit) {
        error = fmt::format("too large ({} bytes; at most {} for this input)", static_cast<uint64_t>(size), limit);
        return false;
    }
    f.seekg(0, std::ios::beg);
    // Room for an image's padding and an appended key hash, so that neither
    // moves it to a new buffer.
    out.reserve(static_cast<size_t>(size) + kReadSlack);
    out.resize(static_cast<size_t>(size));
    if (size > 0 && !f.read(reinterpret_cast<char*>(out.data()), size)) {
        error = "read error";
        out.clear();
        return false;
    }
    return true;
}

// ---- the batch of a run ----

struct Staged {
    fs::path key;     // the target, absolute with its links resolved
    fs::path target;  // where the rename puts it
    fs::path tmp;
};

struct NamedFile {
    fs::path path;
    std::string role;
};

// Every temporary file that exists now, for the clean-up at termination: the
// one list a signal handler reads, so it is the process's own. Changed only
// while that clean-up is deferred, so it never sees the list half-changed.
struct TempFiles {
    std::vector<fs::path::string_type> files;
    bool handlers_installed = false;
};

TempFiles& temp_files() {
    static TempFiles t;
    return t;
}

void remove_temp_files_at_termination() {
    for (const auto& tmp : temp_files().files) platform::remove_file_now(tmp.c_str());
}

void register_temp(const fs::path& tmp) {
    platform::TerminationDeferred deferred;
    TempFiles& t = temp_files();
    if (!t.handlers_installed) {
        platform::on_termination(remove_temp_files_at_termination);
        t.handlers_installed = true;
    }
    t.files.push_back(tmp.native());
}

void forget_temp(const fs::path& tmp) {
    platform::TerminationDeferred deferred;
    auto& files = temp_files().files;
    auto it = std::find(files.begin(), files.end(), tmp.native());
    if (it != files.end()) files.erase(it);
}

void discard_temp(const fs::path& tmp) {
    platform::remove_file_now(tmp.c_str());
    forget_temp(tmp);
}

fs::path key_of(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal() : key;
}

}  // namespace

struct OutputBatch::State {
    std::vector<Staged> staged;
    std::vector<NamedFile> protected_inputs;
    std::vector<NamedFile> reserved_outputs;
    fs::path reserved_write;  // the reserved output being written now
    std::string writing_as;   // what the outputs written now are (WritingAs)
    std::vector<fs::path> swept_dirs;  // folders cleared of stale temporary files
    RunRecorder* recorder = nullptr;   // told of each file written or removed
    // The number of the last change (a staged write or a removal) of each
    // file, by its key and by the key of the path as named, for output_mark.
    std::map<fs::path, uint64_t> changes;
    uint64_t change_count = 0;

    void changed(const fs::path& given, const fs::path& key) {
        ++change_count;
        changes[key] = change_count;
        changes[key_of(given)] = change_count;
    }
};

namespace {

Staged* find_staged(const OutputBatch* outputs, const fs::path& path) {
    if (!outputs || outputs->state().staged.empty()) return nullptr;
    const fs::path key = key_of(path);
    for (Staged& s : outputs->state().staged)
        if (s.key == key) return &s;
    return nullptr;
}

}  // namespace

bool try_read_file(const OutputBatch* outputs, const fs::path& path, Bytes& out, std::string& error, uint64_t limit) {
    if (const Staged* s = find_staged(outputs, path)) return read_whole_file(s->tmp, out, error, limit);
    return read_whole_file(path, out, error, limit);
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const bool a_exists = fs::exists(a, ea), b_exists = fs::exists(b, eb);
    if (a_exists && b_exists) {
        std::error_code ec;
        return fs::equivalent(a, b, ec);
    }
    return !a_exists && !b_exists && key_of(a) == key_of(b);
}

void OutputBatch::protect_input(const fs::path& path, std::string role) {
    state_->protected_inputs.push_back({path, std::move(role)});
}

void OutputBatch::reserve_output(const fs::path& path, std::string role) {
    state_->reserved_outputs.push_back({path, std::move(role)});
}

std::optional<std::string> OutputBatch::reserved_output_role(const fs::path& path) const {
    for (const NamedFile& reserved : state_->reserved_outputs)
        if (same_file(path, reserved.path)) return reserved.role;
    return std::nullopt;
}

ReservedOutputWrite::ReservedOutputWrite(OutputBatch* outputs, const fs::path& path) : outputs_(outputs) {
    if (!outputs_) return;
    previous_ = std::exchange(outputs_->state().reserved_write, path);
}

ReservedOutputWrite::~ReservedOutputWrite() {
    if (outputs_) outputs_->state().reserved_write = previous_;
}

WritingAs::WritingAs(OutputBatch* outputs, std::string role) : outputs_(outputs) {
    if (!outputs_) return;
    previous_ = std::exchange(outputs_->state().writing_as, std::move(role));
}

WritingAs::~WritingAs() {
    if (outputs_) outputs_->state().writing_as = std::move(previous_);
}

OutputMark output_mark(const OutputBatch* outputs, const fs::path& path) {
    OutputMark mark;
    if (!outputs) return mark;
    mark.known_ = true;
    const auto& changes = outputs->state().changes;
    if (changes.empty()) return mark;
    auto it = changes.find(key_of(path));
    if (it != changes.end()) mark.change_ = it->second;
    return mark;
}

bool remove_output(OutputBatch* outputs, const fs::path& path, std::string& error) {
    if (outputs && outputs->state().recorder) outputs->state().recorder->file_removed(path);
    if (outputs) outputs->state().changed(path, key_of(path));
    if (Staged* s = find_staged(outputs, path)) {
        std::vector<Staged>& staged = outputs->state().staged;
        discard_temp(s->tmp);
        staged.erase(staged.begin() + (s - staged.data()));
        return true;
    }
    std::error_code ec;
    if (fs::remove(path, ec)) return true;
    error = ec ? ec.message() : "No such file or directory";
    return false;
}

OutputBatch::OutputBatch() : OutputBatch(nullptr) {}

OutputBatch::OutputBatch(RunRecorder& recorder) : OutputBatch(&recorder) {}

OutputBatch::OutputBatch(RunRecorder* recorder) : state_(std::make_unique<State>()) { state_->recorder = recorder; }

OutputBatch::~OutputBatch() {
    for (const Staged& s : state_->staged) discard_temp(s.tmp);
}

void OutputBatch::commit() {
    State& b = *state_;
    // A signal that arrives now waits for the last rename: the run's files
    // are all new or all old, never a mix.
    platform::TerminationDeferred hold_signals;
    while (!b.staged.empty()) {
        Staged s = b.staged.front();
        const std::string error = platform::replace_file(s.tmp, s.target);
        if (!error.empty()) fail(s.target.string() + ": cannot write: " + error);
        forget_temp(s.tmp);
        b.staged.erase(b.staged.begin());
    }
    if (b.recorder) b.recorder->outputs_committed();
}

Bytes read_input_file(const OutputBatch* outputs, const fs::path& path, uint64_t limit) {
    Bytes out;
    std::string error;
    if (!try_read_file(outputs, path, out, error, limit)) fail(path.string() + ": cannot read: " + error);
    return out;
}

Bytes read_file(const OutputBatch* outputs, const fs::path& path) { return read_input_file(outputs, path, kInputFileLimit); }

std::string read_key_file(const OutputBatch* outputs, const fs::path& path) {
    Bytes b = read_input_file(outputs, path, kKeyFileLimit);
    std::string text(b.begin(), b.end());
    wipe_bytes(b.data(), b.size());
    return text;
}

Bytes read_bounded_input(const OutputBatch* outputs, const fs::path& path, uint64_t max_size,
                         std::string_view limit_what) {
    // An output of this run, staged but not yet in place, is read as it stands.
    const Staged* staged = find_staged(outputs, path);
    const fs::path& on_disk = staged ? staged->tmp : path;
    std::error_code ec;
    const fs::file_status st = fs::status(on_disk, ec);
    if (ec) fail(path.string() + ": cannot read: " + ec.message());
    if (!fs::is_regular_file(st)) fail(path.string() + ": not a regular file");
    const uint64_t size = fs::file_size(on_disk, ec);
    if (ec) fail(path.string() + ": cannot read: " + ec.message());
    if (size > max_size)
        fail(path.string() + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(max_size) +
             " bytes of " + std::string(limit_what));
    return read_file(outputs, path);
}

std::string read_text_file(const OutputBatch* outputs, const fs::path& path) {
    Bytes b = read_file(outputs, path);
    return std::string(b.begin(), b.end());
}

namespace {

enum class Permissions { keep_or_default, owner_only, explicit_mode };
enum class Links { follow_trusted, never };

// The file a write lands in: a symbolic link is followed (writing through it
// updates the file it points to; a dangling link creates the file it names)
// when it belongs to the running user or to its directory's owner. (Windows:
// links are not followed; the new file takes the link's place.)
fs::path resolve_output_target(const fs::path& path, Links links) {
    fs::path target = path.empty() ? fs::path("unnamed") : path;
    std::error_code link_ec;
    for (int hops = 0; links == Links::follow_trusted && fs::is_symlink(target, link_ec); ++hops) {
        if (std::optional<std::string> owner = platform::foreign_link_owner(target))
            fail(path.string() + ": cannot write: the symbolic link " + target.string() +
                 " belongs to another user (" + *owner + ") than you and the owner of its directory; it is not followed");
        fs::path next = fs::read_symlink(target, link_ec);
        if (link_ec || hops == 40)
            fail(path.string() + ": cannot write: cannot resolve the link" +
                 (link_ec ? ": " + link_ec.message() : std::string(" (too many levels)")));
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

// Temporary files are named ".<target>.tmp<pid>-<random>". One whose process
// no longer exists was left by a run that was killed; the first write of a
// run into a folder removes those of the running user there.
void sweep_stale_temp_files(OutputBatch* outputs, const fs::path& dir) {
    const fs::path key = key_of(dir);
    if (outputs) {
        std::vector<fs::path>& swept = outputs->state().swept_dirs;
        if (std::find(swept.begin(), swept.end(), key) != swept.end()) return;
        swept.push_back(key);
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 2 || name[0] != '.') continue;
        const size_t tmp = name.rfind(".tmp");
        if (tmp == std::string::npos || tmp == 0) continue;
        const size_t dash = name.find('-', tmp);
        if (dash == std::string::npos) continue;
        const std::string pid_text = name.substr(tmp + 4, dash - tmp - 4);
        const std::string random = name.substr(dash + 1);
        auto all_digits = [](const std::string& t) {
            return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (!all_digits(pid_text) || !all_digits(random) || pid_text.size() > 10) continue;
        const long pid = std::stol(pid_text);
        std::error_code st_ec;
        if (pid == platform::current_process_id() || platform::process_exists(pid) ||
            !fs::is_regular_file(it->symlink_status(st_ec)) || !platform::owned_by_current_user(it->path()))
            continue;
        platform::remove_file_now(it->path().c_str());
    }
}

// An output staged on a file the run reads, or on an output the door named
// for another role, is refused before anything is written.
void check_collisions(const OutputBatch* outputs, const fs::path& given, const fs::path& target) {
    if (!outputs) return;
    const OutputBatch::State& b = outputs->state();
    const std::string what = b.writing_as.empty() ? std::string("an output of this run") : b.writing_as;
    for (const NamedFile& input : b.protected_inputs)
        if (same_file(target, input.path))
            throw OutputCollision(fmt::format("{}: {} would replace {} ({}); choose another file",
                                              given.string(), what, input.role, input.path.string()),
                                  given, input.path);
    for (const NamedFile& reserved : b.reserved_outputs)
        if (same_file(target, reserved.path) && (b.reserved_write.empty() || !same_file(b.reserved_write, reserved.path)))
            throw OutputCollision(fmt::format("{}: {} would land on {} ({}); choose another file",
                                              given.string(), what, reserved.role, reserved.path.string()),
                                  given, reserved.path);
}

// A temporary file made beside its target, not yet staged or renamed.
struct OpenOutput {
    OutputBatch* outputs = nullptr;  // the batch it is staged in (null: renamed at once)
    fs::path given;  // the path as the caller named it (for the run record)
    fs::path target;
    fs::path dir;
    fs::path tmp;
    unsigned mode = 0;
    Links links = Links::follow_trusted;
    int fd = -1;
    uint64_t size = 0;       // bytes written so far
    bool replacing = false;  // the target exists: the commit renames over it
    uint64_t sent = 0;       // bytes sent on to the disk (see append_parts)
};

uint64_t total_size(std::span<const ByteView> parts) {
    uint64_t n = 0;
    for (ByteView part : parts) n += part.size();
    return n;
}

OpenOutput open_output(OutputBatch* outputs, const fs::path& path, Permissions permissions, unsigned explicit_mode,
                       Links links) {
    OpenOutput o;
    o.outputs = outputs;
    o.given = path;
    o.links = links;
    o.target = resolve_output_target(path, links);
    check_collisions(outputs, path, o.target);
    o.dir = o.target.parent_path();
    if (o.dir.empty()) o.dir = ".";
    const fs::path& target = o.target;
    // Permission bits of a file being replaced are kept; a new file gets the
    // usual 0666 & ~umask.
    std::error_code st_ec;
    const fs::file_status st = links == Links::never ? fs::symlink_status(target, st_ec) : fs::status(target, st_ec);
    const bool replacing = !st_ec && fs::exists(st);
    o.replacing = replacing;
    if (replacing && fs::is_directory(st)) fail(target.string() + ": cannot write: is a directory");
    // Renaming over a device, pipe or socket would replace it with a plain file.
    if (replacing && !fs::is_regular_file(st) && !fs::is_symlink(st))
        fail(target.string() + ": cannot write: not a regular file");
    if (permissions == Permissions::owner_only) {
        o.mode = 0600;
    } else if (permissions == Permissions::explicit_mode) {
        o.mode = explicit_mode;
    } else if (replacing && fs::is_regular_file(st) && platform::owned_by_current_user(target)) {
        // Only the running user's own file hands on its bits, and never the
        // setuid and setgid bits: another user's world-writable file would
        // otherwise come back world-writable and owned by this user.
        o.mode = static_cast<unsigned>(st.permissions() & fs::perms::mask) & platform::kCarriedModeBits;
    } else {
        o.mode = platform::default_new_file_mode();
    }
    sweep_stale_temp_files(outputs, o.dir);
    std::random_device rd;
    int error = 0;
    for (int attempt = 0; attempt < 20 && o.fd < 0; ++attempt) {
        // Built with fmt: g++ 12 warns wrongly (-Wrestrict) on the chain of string additions.
        o.tmp = o.dir / fmt::format(".{}.tmp{}-{}", target.filename().string(), platform::current_process_id(),
                                    rd() % 1000000);
        register_temp(o.tmp);
        int e = 0;
        o.fd = platform::create_new_file(o.tmp, permissions == Permissions::owner_only, e);
        if (o.fd < 0) {
            forget_temp(o.tmp);
            error = e;
            if (e != EEXIST) break;
        }
    }
    if (o.fd < 0) fail(target.string() + ": cannot write: " + std::strerror(error));
    return o;
}

// Writes the parts one after the other; 0 or the errno of the failure. Only
// system calls on the file's own descriptor: safe on another thread.
int write_parts(int fd, std::span<const ByteView> parts) {
    for (ByteView data : parts)
        if (int e = platform::write_all(fd, data.data(), data.size())) return e;
    return 0;
}

// Writes `parts` at the end of the file. A file that will replace another is
// sent on to the disk as it is written, here, beside the rest of the run: the
// rename over the old file would otherwise write it out on the thread that
// commits the run (about a millisecond per MiB there). A file written in steps
// is sent in whole 64 KiB units, so that no page in flight is written again
// by the next step; `last` sends the rest. Safe on another thread.
int append_parts(OpenOutput& o, std::span<const ByteView> parts, bool last) {
    const int e = write_parts(o.fd, parts);
    o.size += total_size(parts);
    if (e == 0 && o.replacing) {
        constexpr uint64_t kUnit = 64 * 1024;
        const uint64_t end = last ? o.size : o.size / kUnit * kUnit;
        if (end > o.sent) platform::start_writeback(o.fd, o.sent, end - o.sent);
        o.sent = std::max(o.sent, end);
    }
    return e;
}

// Closes the file after a write that ended with `write_error` (0: none), then
// stages it in the open batch or renames it over its target.
void finish_output(OpenOutput& o, int write_error) {
    const fs::path& target = o.target;
    if (write_error != 0) {
        platform::close_file(o.fd, o.mode);
        o.fd = -1;
        discard_temp(o.tmp);
        fail(target.string() + ": cannot write: " + std::strerror(write_error));
    }
    const int e = platform::close_file(o.fd, o.mode);
    o.fd = -1;
    if (e != 0) {
        discard_temp(o.tmp);
        fail(target.string() + ": cannot write: " + std::strerror(e));
    }
    if (o.outputs) {
        OutputBatch::State& b = o.outputs->state();
        if (b.recorder) b.recorder->file_written(o.given, o.size);
        const fs::path key = o.links == Links::never ? key_of(o.dir) / target.filename() : key_of(target);
        b.changed(o.given, key);
        for (Staged& s : b.staged)
            if (s.key == key) {
                discard_temp(s.tmp);
                s.tmp = o.tmp;
                return;
            }
        b.staged.push_back({key, target, o.tmp});
        return;
    }
    const std::string error = platform::replace_file(o.tmp, target);
    if (!error.empty()) {
        discard_temp(o.tmp);
        fail(target.string() + ": cannot write: " + error);
    }
    forget_temp(o.tmp);
}

void write_atomic(OutputBatch* outputs, const fs::path& path, std::span<const ByteView> parts, Permissions permissions,
                  unsigned explicit_mode = 0, Links links = Links::follow_trusted) {
    OpenOutput o = open_output(outputs, path, permissions, explicit_mode, links);
    finish_output(o, append_parts(o, parts, true));
}

}  // namespace

void write_file_atomic_with_mode(OutputBatch* outputs, const fs::path& path, ByteView data, fs::perms mode) {
    write_atomic(outputs, path, {&data, 1}, Permissions::explicit_mode, static_cast<unsigned>(mode) & 07777);
}

void write_file_atomic_no_follow(OutputBatch* outputs, const fs::path& path, ByteView data) {
    write_atomic(outputs, path, {&data, 1}, Permissions::keep_or_default, 0, Links::never);
}

void write_file_atomic(OutputBatch* outputs, const fs::path& path, ByteView data) {
    write_atomic(outputs, path, {&data, 1}, Permissions::keep_or_default);
}

void write_file_atomic(OutputBatch* outputs, const fs::path& path, std::span<const ByteView> parts) {
    write_atomic(outputs, path, parts, Permissions::keep_or_default);
}

void write_private_file_atomic(OutputBatch* outputs, const fs::path& path, ByteView data) {
    write_atomic(outputs, path, {&data, 1}, Permissions::owner_only);
}

struct OutputFile::State {
    OpenOutput output;
    int write_error = 0;
    bool finished = false;
};

OutputFile::OutputFile(OutputBatch* outputs, const fs::path& path)
    : state_(std::make_unique<State>(
          State{open_output(outputs, path, Permissions::keep_or_default, 0, Links::follow_trusted)})) {}

OutputFile::~OutputFile() {
    if (state_ && !state_->finished) {
        if (state_->output.fd >= 0) platform::close_file(state_->output.fd, state_->output.mode);
        discard_temp(state_->output.tmp);
    }
}

void OutputFile::write(std::span<const ByteView> parts) {
    if (state_->write_error == 0)
        state_->write_error = append_parts(state_->output, parts, false);
    else
        state_->output.size += total_size(parts);
}

void OutputFile::write_at(uint64_t offset, ByteView data) {
    if (state_->write_error != 0) return;
    const int fd = state_->output.fd;
    const ByteView parts[] = {data};
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        state_->write_error = errno;
        return;
    }
    state_->write_error = write_parts(fd, parts);
    if (state_->write_error == 0 && ::lseek(fd, 0, SEEK_END) < 0) state_->write_error = errno;
}

void OutputFile::close() {
    state_->finished = true;
    finish_output(state_->output, state_->write_error);
}

void write_text_file_atomic(OutputBatch* outputs, const fs::path& path, std::string_view text) {
    write_file_atomic(outputs, path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qm
