#pragma once
// The small text helpers every layer shares. ASCII only: the texts they see
// (chip names, hex digits, option values, log lines) are ASCII where it counts.
#include <string>
#include <string_view>

namespace qm {

// The C locale's white space: space, tab, newline, carriage return, form feed,
// vertical tab.
constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `text` without white space at either end.
std::string_view trim(std::string_view text) noexcept;

// `text` with A..Z turned into a..z; other bytes as they are.
std::string lower_case(std::string_view text);

// Every occurrence of `from` in `text` replaced by `to`, left to right, never
// looking into what was put in; an empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace qm
