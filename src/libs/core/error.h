#pragma once
// The one error type of the libraries. A library that cannot go on throws an
// Error carrying the message, how it is to be told and where it applies (a
// position in a source file, the id of the check that failed); it never logs
// the error itself and never ends the process. The driver catches it at one
// place, tells it the way its kind asks and ends the run with status 1.
#include <optional>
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

// A place in a text source: file, line and column, both counted from 1.
struct SourcePos {
    std::string file;
    int line = 0;
    int column = 0;
};

// "<file>:<line>:<column>", the way compilers name a place.
inline std::string to_string(const SourcePos& pos) {
    return pos.file + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column);
}

class Error : public std::runtime_error {
public:
    // `hint`, when given, is told as a line of its own after the message: what
    // to do about it. The message itself keeps the text build scripts match.
    Error(ErrorKind kind, std::string message, std::string hint = {})
        : std::runtime_error(std::move(message)), kind_(kind), hint_(std::move(hint)) {}
    // A problem at a place in a source: the message reads
    // "<file>:<line>:<column>: <problem>".
    Error(ErrorKind kind, const SourcePos& pos, std::string_view problem)
        : std::runtime_error(to_string(pos) + ": " + std::string(problem)), kind_(kind), position_(pos) {}

    ErrorKind kind() const noexcept { return kind_; }
    const char* message() const noexcept { return what(); }
    const std::string& hint() const noexcept { return hint_; }
    // Where in a source the problem lies, when it lies in one.
    const std::optional<SourcePos>& position() const noexcept { return position_; }
    // The id of the check that failed ("header.crc", say), or empty.
    const std::string& check_id() const noexcept { return check_id_; }

    // The same error, naming the check that failed.
    Error& for_check(std::string id) {
        check_id_ = std::move(id);
        return *this;
    }

private:
    ErrorKind kind_;
    std::string hint_;
    std::optional<SourcePos> position_;
    std::string check_id_;
};

// Unreadable file, malformed input: a diagnostic naming the file and the problem.
[[noreturn]] inline void fail(std::string diagnostic) { throw Error(ErrorKind::diagnostic, std::move(diagnostic)); }

// Malformed source text: a diagnostic "<file>:<line>:<column>: <problem>".
[[noreturn]] inline void fail_at(const SourcePos& pos, std::string_view problem) {
    throw Error(ErrorKind::diagnostic, pos, problem);
}

// A check that could not pass: a diagnostic carrying the check's id.
[[noreturn]] inline void fail_check(std::string check_id, std::string diagnostic) {
    throw Error(ErrorKind::diagnostic, std::move(diagnostic)).for_check(std::move(check_id));
}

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
