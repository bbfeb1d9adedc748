#include "libs/core/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "platform/platform.h"
#include "libs/core/text.h"

namespace qm {

namespace {

// The log's two settings, made once by the driver at start-up.
struct LogState {
    ConsoleSink console;
    LogSink* sink = nullptr;
    ReplaceTable replacements;
    bool colour = true;
    bool quiet = false;
};

LogState& state() {
    static LogState s;
    return s;
}

// "[hh:mm:ss.mmm] - " is 17 characters.
constexpr size_t kStampLen = 17;

std::string_view without_stamp(std::string_view line) {
    if (line.size() >= kStampLen && line[0] == '[' && line.substr(13, 4) == "] - ") return line.substr(kStampLen);
    if (line.size() == kStampLen - 1 && line[0] == '[') return {};
    return line;
}

}  // namespace

void ConsoleSink::write_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

LogSink* set_log_sink(LogSink* sink) {
    LogSink* previous = state().sink;
    state().sink = sink;
    return previous;
}

void set_log_colour(bool on) { state().colour = on; }
void set_log_quiet(bool on) { state().quiet = on; }

void set_log_replacements(ReplaceTable table) { state().replacements = std::move(table); }

MemoryLog::MemoryLog() : previous_(set_log_sink(this)) {}
MemoryLog::~MemoryLog() { set_log_sink(previous_); }
void MemoryLog::write_line(std::string_view line) { lines_.emplace_back(line); }

std::string MemoryLog::text() const {
    std::string out;
    for (const std::string& line : lines_) {
        if (!out.empty()) out += '\n';
        out += without_stamp(line);
    }
    return out;
}

bool MemoryLog::has_line(std::string_view wanted) const {
    for (const std::string& line : lines_)
        if (without_stamp(line) == wanted) return true;
    return false;
}

std::string format_log_line(const std::string& message, int hour, int minute, int second, int microsecond,
                            bool red) {
    if (message.empty()) return {};
    // A red message is the colour code, the text and the default-colour code as
    // one message, so the replacements see it whole.
    red = red && state().colour;
    std::string text = red ? std::string(kRed) + message + std::string(kDefaultColour) : message;
    for (const auto& [from, to] : state().replacements) replace_all(text, from, to);
    std::string line = fmt::format("[{:02d}:{:02d}:{:02d}.{:03d}] - {}", hour, minute, second, microsecond / 1000, text);
    // Trim both ends of the whole line: drops the message's trailing white space
    // and, for a blank message, the space after the dash.
    size_t end = line.size();
    while (end > 0 && is_space(line[end - 1])) --end;
    line.resize(end);
    return line;
}

namespace log {

namespace {

// What quiet mode keeps besides red lines and notices.
bool warning_or_error(std::string_view message) {
    const size_t start = message.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    message.remove_prefix(start);
    for (std::string_view lead : {"[Warning]", "[Error]", "Error", "Warning"})
        if (message.substr(0, lead.size()) == lead) return true;
    return false;
}

}  // namespace

void write(const std::string& message, bool red, bool notice) {
    if (state().quiet && !red && !notice && !warning_or_error(message)) return;
    LogSink& sink = state().sink ? *state().sink : state().console;
    if (message.empty()) {
        if (!state().sink) std::fflush(stdout);
        return;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    if (red && state().colour) platform::enable_console_colour();
    sink.write_line(format_log_line(message, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec),
                                    red));
}

}  // namespace log

}  // namespace qm
