#pragma once
// The log. Every line goes to one sink behind a small interface: the console
// in a run, memory in the tests. A line is stamped with the time of day and
// passes through the configured name replacements before it is written.
// Libraries write through the context they are handed (core/context.h):
//
//   ctx.info("Flash config crc: {}", hexb(crc));
//   ctx.error("[Error] Key length error");      // a red line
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

// The log of a run: each message stamped with the time of day, passed
// through the ordered replacement table and written as one line to the sink.
// The driver makes one per run and hands it down inside the run's context.
class Log {
public:
    explicit Log(LogSink& sink) : sink_(&sink) {}
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void set_sink(LogSink& sink) { sink_ = &sink; }
    // Colour of red lines: on (the default) writes the colour codes around the
    // text; off writes the same text without them.
    void set_colour(bool on) { colour_ = on; }
    // Quiet: only warnings ("[Warning]" lines), errors (red lines and lines that
    // start with "[Error]" or "Error") and notices.
    void set_quiet(bool on) { quiet_ = on; }
    // The ordered replacement table applied to every non-empty message.
    void set_replacements(ReplaceTable table) { replacements_ = std::move(table); }

    // Writes one message as a log line (nothing for an empty message). A
    // notice is written also in quiet mode; a red line has the colour codes
    // after the time stamp, around the text.
    void write(const std::string& message, bool red, bool notice = false);

    // The line `message` makes at the given clock reading (without the final
    // newline); empty means nothing is written.
    std::string format_line(const std::string& message, int hour, int minute, int second, int microsecond,
                            bool red = false) const;

private:
    LogSink* sink_;
    ReplaceTable replacements_;
    bool colour_ = true;
    bool quiet_ = false;
};

// A log that keeps its lines in memory (tests, and a step whose lines are
// not wanted).
class MemoryLog : public LogSink, public Log {
public:
    MemoryLog() : Log(static_cast<LogSink&>(*this)) {}
    void write_line(std::string_view line) override;
    // Stamped lines as written.
    const std::vector<std::string>& lines() const { return lines_; }
    // The lines without their "[hh:mm:ss.mmm] - " stamps, joined with '\n'.
    std::string text() const;
    bool has_line(std::string_view line) const;
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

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
