#pragma once
// Shared test fixtures: temporary directories, file helpers and running the
// built qmpost binary.
#include <filesystem>
#include <string>
#include <vector>

#include "libs/core/bytes.h"

namespace qmtest {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_bytes(const fs::path& p, qm::ByteView data);
void write_text(const fs::path& p, const std::string& text);
qm::Bytes read_bytes(const fs::path& p);
std::string read_text(const fs::path& p);

struct RunResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the built qmpost with `args` in working directory `cwd` (no shell, so
// arguments are passed as they are), feeding `input` on standard input.
// `env` entries are "NAME=value" added to the environment.
RunResult run_qmpost(const std::vector<std::string>& args, const fs::path& cwd = fs::current_path(),
                     const std::string& input = {}, const std::vector<std::string>& env = {});
// The same, killed (status 128 + SIGALRM) when it has not ended after
// `time_limit` seconds: for runs that must not hang or run away.
RunResult run_qmpost_within(unsigned time_limit, const std::vector<std::string>& args,
                            const fs::path& cwd = fs::current_path(), const std::string& input = {},
                            const std::vector<std::string>& env = {});

// Runs the built qmpost like run_qmpost, with standard output and/or
// standard error on a pseudo-terminal instead of a pipe and standard input
// from /dev/null. What the terminal showed is in `terminal` (its "\r\n" line
// ends turned back into "\n"); a stream left on a pipe is in out or err.
struct TerminalRun : RunResult {
    std::string terminal;
};
TerminalRun run_qmpost_on_terminal(const std::vector<std::string>& args, const fs::path& cwd, bool stdout_on_terminal,
                                   bool stderr_on_terminal, const std::vector<std::string>& env = {});

// Path of the built binary and of the source tree.
fs::path qmpost_binary();
fs::path source_dir();

// Log lines without their "[hh:mm:ss.mmm] - " stamp, one per line of output.
std::vector<std::string> strip_stamps(const std::string& out);
// True when some line of the output (stamp removed) equals `line`.
bool has_line(const std::string& out, const std::string& line);

}  // namespace qmtest
