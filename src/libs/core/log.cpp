#include "libs/core/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "platform/platform.h"
#include "libs/core/text.h"

namespace qm {

namespace {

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

std::string Log::format_line(const std::string& message, int hour, int minute, int second, int microsecond,
                             bool red) const {
    if (message.empty()) return {};
    // A red message is the colour code, the text and the default-colour code as
    // one message, so the replacements see it whole.
    red = red && colour_;
    std::string text = red ? std::string(kRed) + message + std::string(kDefaultColour) : message;
    for (const auto& [from, to] : replacements_) replace_all(text, from, to);
    std::string line = fmt::format("[{:02d}:{:02d}:{:02d}.{:03d}] - {}", hour, minute, second, microsecond / 1000, text);
    // Trim both ends of the whole line: drops the message's trailing white space
    // and, for a blank message, the space after the dash.
    size_t end = line.size();
    while (end > 0 && is_space(line[end - 1])) --end;
    line.resize(end);
    return line;
}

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

void Log::write(const std::string& message, bool red, bool notice) {
    if (quiet_ && !red && !notice && !warning_or_error(message)) return;
    if (message.empty()) {
        std::fflush(stdout);
        return;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    if (red && colour_) platform::enable_console_colour();
    sink_->write_line(format_line(message, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec), red));
}

}  // namespace qm
