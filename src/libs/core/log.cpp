#include "libs/core/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace qm {

namespace {

std::vector<std::pair<std::string, std::string>>& replace_table() {
    static std::vector<std::pair<std::string, std::string>> table;
    return table;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

void set_replace_name_list(std::vector<std::pair<std::string, std::string>> table) {
    replace_table() = std::move(table);
}

namespace log_detail {

void add(std::string& s, const HexBytes& v) {
    s += "b'";
    s += bytes_to_hex(v.bytes);
    s += "'";
}

void add(std::string& s, const Hex0x& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v.value));
    s += buf;
}

void write_message(const std::string& message, bool red) {
    if (!message.empty()) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        time_t secs = tv.tv_sec;
        tm local{};
        localtime_r(&secs, &local);
        if (red) platform::enable_console_colour();
        std::string line =
            format_log_line(message, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec), red);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
}

}  // namespace log_detail

std::string format_log_line(const std::string& message, int hour, int minute, int second, int microsecond,
                            bool red) {
    if (message.empty()) return {};
    // A red message is the colour code, the text and the default-colour code as
    // one message, so the replacements see it whole.
    std::string text = red ? std::string(kRed) + message + std::string(kDefaultColour) : message;
    for (const auto& [from, to] : replace_table()) replace_all(text, from, to);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] - ", hour, minute, second, microsecond / 1000);
    std::string line = stamp + text;
    // Trim both ends of the whole line: drops the message's trailing white space
    // and, for a blank message, the space after the dash.
    size_t end = line.size();
    while (end > 0 && is_space(line[end - 1])) --end;
    line.resize(end);
    return line;
}

}  // namespace qm
