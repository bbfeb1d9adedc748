#include "libs/core/toml_guard.h"

#include "libs/core/errors.h"

namespace qm {

// Counts the dots of table headers and of the key part of key/value lines,
// outside quotes.
void check_toml_key_depth(std::string_view text, const std::string& file) {
    size_t line_no = 1;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        const size_t first = line.find_first_not_of(" \t");
        const bool header = first != std::string_view::npos && line[first] == '[';
        size_t dots = 0;
        char quote = 0;
        for (char c : line) {
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '#' || (!header && c == '=') || (header && c == ']')) {
                break;
            } else if (c == '.') {
                ++dots;
            }
        }
        if (dots >= kMaxKeyDepth)
            fail(file + ":" + std::to_string(line_no) + ": keys nested more than " + std::to_string(kMaxKeyDepth) +
                 " levels deep");
        pos = end + 1;
        ++line_no;
    }
}

}  // namespace qm
