#pragma once
// The log. Every line goes to one sink behind a small interface: the console
// in a run, memory in the tests. A line is stamped with the time of day and
// passes through the configured name replacements before it is written.
//
//   log::info("Flash config crc: {}", hexb(crc));
//   log::error("[Error] Key length error");      // a red line
//
// Messages are {fmt} format strings checked at compile time; text made at run
// time goes in as an argument ("{}"), never as the format.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/bytes.h"

namespace qm {

// Argument wrappers for the two special text forms of the log.
struct HexBytes {
    ByteView bytes;  // prints b'12ab00ff'
};
struct Hex0x {
    uint64_t value;  // prints 0x1f (0 prints 0x0)
};
inline HexBytes hexb(ByteView b) { return HexBytes{b}; }
inline Hex0x hex0x(uint64_t v) { return Hex0x{v}; }

inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kDefaultColour = "\x1b[39m";

using ReplaceTable = std::vector<std::pair<std::string, std::string>>;

// Where finished lines go. `line` is the whole stamped line without its end.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write_line(std::string_view line) = 0;
};

// Standard output, one write per line, flushed.
class ConsoleSink : public LogSink {
public:
    void write_line(std::string_view line) override;
};

// Colour of red lines: on (the default) writes the colour codes around the
// text; off writes the same text without them.
void set_log_colour(bool on);
// Quiet: only warnings ("[Warning]" lines), errors (red lines and lines that
// start with "[Error]" or "Error") and lines written with log::notice.
void set_log_quiet(bool on);

// Installs `sink` for every later line and returns the one it replaces
// (nullptr: the console).
LogSink* set_log_sink(LogSink* sink);
// The ordered replacement table applied to every non-empty message.
void set_log_replacements(ReplaceTable table);

// Keeps the lines in memory while it lives (tests): installs itself and puts
// the previous sink back when it goes.
class MemoryLog : public LogSink {
public:
    MemoryLog();
    ~MemoryLog() override;
    MemoryLog(const MemoryLog&) = delete;
    MemoryLog& operator=(const MemoryLog&) = delete;
    void write_line(std::string_view line) override;
    // Stamped lines as written.
    const std::vector<std::string>& lines() const { return lines_; }
    // The lines without their "[hh:mm:ss.mmm] - " stamps, joined with '\n'.
    std::string text() const;
    bool has_line(std::string_view line) const;
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
    LogSink* previous_;
};

// Builds one log line from a message and a clock reading (without the final
// newline); empty result means nothing is written.
std::string format_log_line(const std::string& message, int hour, int minute, int second, int microsecond,
                            bool red = false);

namespace log {
// Writes one message as a log line (nothing for an empty message). A
// `notice` line is written also in quiet mode.
void write(const std::string& message, bool red, bool notice = false);

template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...), false);
}

// A red line: the colour codes stand after the time stamp, around the text.
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...), true);
}
// A line that quiet mode keeps (the run summary, the failed step).
template <typename... Args>
void notice(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...), false, true);
}
}  // namespace log

}  // namespace qm

template <>
struct fmt::formatter<qm::HexBytes> : fmt::formatter<std::string_view> {
    auto format(const qm::HexBytes& h, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "b'{}'", qm::bytes_to_hex(h.bytes));
    }
};

template <>
struct fmt::formatter<qm::Hex0x> : fmt::formatter<std::string_view> {
    auto format(const qm::Hex0x& h, format_context& ctx) const { return fmt::format_to(ctx.out(), "{:#x}", h.value); }
};
