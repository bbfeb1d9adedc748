#pragma once
// The one error type of the libraries. A library that cannot go on throws an
// Error carrying the message and how it is to be told; it never logs the error
// itself and never ends the process. The driver catches it at one place,
// tells it the way its kind asks and ends the run with status 1.
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm {

enum class ErrorKind {
    diagnostic,  // "<file>: <problem>" on standard error (unreadable or malformed input)
    error_line,  // a red "[Error] ..." log line; the message is the whole line
    log_line,    // a plain log line (texts that build scripts match without the prefix)
    reported,    // the lines that explain it were logged already; only the status is left
};

class Error : public std::runtime_error {
public:
    // `hint`, when given, is told as a line of its own after the message: what
    // to do about it. The message itself keeps the text build scripts match.
    Error(ErrorKind kind, std::string message, std::string hint = {})
        : std::runtime_error(std::move(message)), kind_(kind), hint_(std::move(hint)) {}
    ErrorKind kind() const noexcept { return kind_; }
    const char* message() const noexcept { return what(); }
    const std::string& hint() const noexcept { return hint_; }

private:
    ErrorKind kind_;
    std::string hint_;
};

// Unreadable file, malformed input: a diagnostic naming the file and the problem.
[[noreturn]] inline void fail(std::string diagnostic) { throw Error(ErrorKind::diagnostic, std::move(diagnostic)); }

// A red "[Error] <text>" line.
[[noreturn]] inline void fail_error_line(std::string_view text, std::string hint = {}) {
    throw Error(ErrorKind::error_line, "[Error] " + std::string(text), std::move(hint));
}

// A plain log line, exactly `line`.
[[noreturn]] inline void fail_log_line(std::string line, std::string hint = {}) {
    throw Error(ErrorKind::log_line, std::move(line), std::move(hint));
}

// The failure was reported in the log already (a size check's report, say).
// `summary`, never logged, says in one line what failed for the run report.
[[noreturn]] inline void fail_reported(std::string summary = {}) {
    throw Error(ErrorKind::reported, std::move(summary));
}

}  // namespace qm
