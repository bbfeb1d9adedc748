#pragma once
// The console log: every message goes through printf(), which stamps it with
// the time of day, applies the configured name replacements, writes it in one
// write and flushes.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/bytes.h"

namespace qm {

// Argument wrappers for the two special text forms of the log.
struct HexBytes { Bytes bytes; };          // prints b'12ab00ff'
struct Hex0x { uint64_t value; };          // prints 0x1f (0 prints 0x0)
inline HexBytes hexb(ByteView b) { return HexBytes{Bytes(b.begin(), b.end())}; }
inline Hex0x hex0x(uint64_t v) { return Hex0x{v}; }

inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kDefaultColour = "\x1b[39m";

namespace log_detail {
inline void add(std::string& s, std::string_view v) { s += v; }
inline void add(std::string& s, const char* v) { s += v; }
inline void add(std::string& s, const std::string& v) { s += v; }
void add(std::string& s, const HexBytes& v);
void add(std::string& s, const Hex0x& v);
template <std::integral T>
void add(std::string& s, T v) {
    if constexpr (std::same_as<T, bool>) s += v ? "True" : "False";
    else s += std::to_string(v);
}
void write_message(const std::string& message, bool red);
}  // namespace log_detail

// printf("Flash config crc: ", hexb(crc));
template <typename... Args>
void printf(const Args&... args) {
    std::string message;
    (log_detail::add(message, args), ...);
    log_detail::write_message(message, false);
}

// A red message: the colour codes stand after the time stamp, around the text.
template <typename... Args>
void printf_red(const Args&... args) {
    std::string message;
    (log_detail::add(message, args), ...);
    log_detail::write_message(message, true);
}

// Builds one log line from a message and a clock reading, exactly as printf
// writes it (without the final newline); empty result means nothing is written.
// Exposed for tests.
std::string format_log_line(const std::string& message, int hour, int minute, int second,
                            int microsecond, bool red = false);

// The ordered replacement table, applied to every non-empty message.
void set_replace_name_list(std::vector<std::pair<std::string, std::string>> table);

}  // namespace qm
