/*
 * ASCII-only text helpers: trim narrows a view without copying, lower_case copies and folds A..Z,
 * and replace_all edits a string in place.
 */
#include "libs/core/text.h"

namespace qm {

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // The next search starts just past the inserted `to`: replacing "a" by "aa" in "aa" gives
    // "aaa", then "aaaa", then stops instead of looping.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

}  // namespace qm
