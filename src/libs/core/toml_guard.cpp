#include "libs/core/toml_guard.h"

#include <vector>

#include "libs/core/error.h"

namespace qm {

// A small scanner that knows just enough TOML to find every key: table
// headers, keys at the start of a line and keys inside inline tables. Strings
// (multi-line ones included) and comments are skipped. Input that is not TOML
// is left for the reader to reject.
void check_toml_key_depth(std::string_view text, const std::string& file) {
    size_t line_no = 1;
    size_t i = 0;
    const size_t n = text.size();
    // Levels taken by the enclosing table header and by each open inline table
    // or array; the key being read adds its own parts on top.
    size_t header_levels = 0;
    struct Open {
        size_t levels;  // below the container that holds it
        bool table;     // an inline table, else an array
    };
    std::vector<Open> open;
    size_t open_levels = 0;
    bool in_key = true;         // reading a key (else a value)
    size_t key_parts = 1;       // parts of the key being read
    bool header = false;        // the key is a [table] or [[array]] header
    size_t value_levels = 0;    // levels of the value being read below its container

    auto refuse_if_deep = [&](size_t levels) {
        if (levels > kMaxKeyDepth)
            fail(file + ":" + std::to_string(line_no) + ": keys nested more than " + std::to_string(kMaxKeyDepth) +
                 " levels deep");
    };
    // Skips a string starting at text[i]; returns false at a quote that opens nothing.
    auto skip_string = [&](bool allow_multiline) {
        const char q = text[i];
        if (allow_multiline && text.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
            i += 3;
            while (i < n && text.substr(i, 3) != std::string_view(q == '"' ? "\"\"\"" : "'''")) {
                if (text[i] == '\n') ++line_no;
                if (q == '"' && text[i] == '\\') ++i;
                ++i;
            }
            i += 3;
            while (i < n && text[i] == q) ++i;  // up to two quotes may close the content
            return;
        }
        ++i;
        while (i < n && text[i] != q && text[i] != '\n') {
            if (q == '"' && text[i] == '\\') ++i;
            ++i;
        }
        if (i < n && text[i] == q) ++i;
    };
    auto start_key = [&] {
        in_key = true;
        key_parts = 1;
    };

    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (c == '\n') {
            ++line_no;
            ++i;
            if (open.empty()) {
                start_key();
                header = false;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            skip_string(!in_key);
            continue;
        }
        if (in_key) {
            if (c == '[' && open.empty() && !header) {
                // A table header: "[a.b]" or "[[a.b]]" replaces the enclosing table.
                header = true;
                key_parts = 1;
            } else if (c == '.') {
                refuse_if_deep((header ? 0 : header_levels) + open_levels + ++key_parts);
            } else if (c == ']' && header) {
                header_levels = key_parts;
                while (i + 1 < n && text[i + 1] == ']') ++i;
                in_key = false;
            } else if (c == '=') {
                refuse_if_deep(header_levels + open_levels + key_parts);
                value_levels = key_parts;
                in_key = false;
            } else if (c == '}' && !open.empty() && open.back().table) {  // "{ }" or a trailing comma
                open_levels -= open.back().levels;
                open.pop_back();
                in_key = false;
            }
            ++i;
            continue;
        }
        // A value.
        if (c == '{' || c == '[') {
            open.push_back({value_levels, c == '{'});
            open_levels += value_levels;
            refuse_if_deep(header_levels + open_levels);
            if (c == '{') start_key();
            value_levels = 1;  // an array's elements sit one level below it
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open_levels -= open.back().levels;
            open.pop_back();
        } else if (c == ',' && !open.empty()) {
            // Inside an inline table a comma starts the next key; inside an array, the next value.
            if (open.back().table) start_key();
            value_levels = 1;
        }
        ++i;
    }
}

}  // namespace qm
