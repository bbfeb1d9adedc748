#pragma once
// One way to end a run: throw RunExit where the problem is found; main() catches
// it, prints the diagnostic (if any) on standard error and exits with the status.
// Destructors run on the way out, so no temporary file is left half-written.
#include <stdexcept>
#include <string>

namespace qm {

class RunExit : public std::runtime_error {
public:
    // `diagnostic` is printed on standard error by main(); leave it empty when the
    // message was already logged (a red "[Error] ..." line, say).
    explicit RunExit(int status, std::string diagnostic = {})
        : std::runtime_error(diagnostic), status_(status) {}
    int status() const noexcept { return status_; }
    const char* diagnostic() const noexcept { return what(); }

private:
    int status_;
};

// Unexpected failure (unreadable file, malformed input): status 1 and a one-line
// diagnostic on standard error naming the file and the problem.
[[noreturn]] inline void fail(const std::string& diagnostic) { throw RunExit(1, diagnostic); }

// The message was already logged; end the run with `status` and nothing more.
[[noreturn]] inline void stop_run(int status) { throw RunExit(status); }

}  // namespace qm
