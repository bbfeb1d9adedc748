#include "libs/core/toml_guard.h"

#include <vector>

#include "libs/core/error.h"

namespace qm {

namespace {

// A small scanner that knows just enough TOML to find every key: table
// headers, keys at the start of a line and keys inside inline tables. Strings
// (multi-line ones included) and comments are skipped. Input that is not TOML
// is left for the reader to reject.
class KeyDepthScanner {
public:
    KeyDepthScanner(std::string_view text, const std::string& file) : text_(text), file_(file) {}

    void run() {
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (c == '#') {
                skip_comment();
            } else if (c == '\n') {
                end_line();
            } else if (c == '"' || c == '\'') {
                skip_string(!in_key_);
            } else {
                if (in_key_)
                    key_char(c);
                else
                    value_char(c);
                ++i_;
            }
        }
    }

private:
    struct Open {
        size_t levels;  // below the container that holds it
        bool table;     // an inline table, else an array
    };

    void refuse_if_deep(size_t levels) const {
        if (levels > kMaxKeyDepth)
            fail(file_ + ":" + std::to_string(line_no_) + ": keys nested more than " + std::to_string(kMaxKeyDepth) +
                 " levels deep");
    }

    void start_key() {
        in_key_ = true;
        key_parts_ = 1;
    }

    void skip_comment() {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
    }

    void end_line() {
        ++line_no_;
        ++i_;
        if (open_.empty()) {
            start_key();
            header_ = false;
        }
    }

    // Skips the string that starts at the quote text_[i_]; a quote that opens
    // nothing is passed over.
    void skip_string(bool allow_multiline) {
        const size_t n = text_.size();
        const char q = text_[i_];
        const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
        if (allow_multiline && text_.substr(i_, 3) == triple) {
            i_ += 3;
            while (i_ < n && text_.substr(i_, 3) != triple) {
                if (text_[i_] == '\n') ++line_no_;
                if (q == '"' && text_[i_] == '\\') ++i_;
                ++i_;
            }
            i_ += 3;
            while (i_ < n && text_[i_] == q) ++i_;  // up to two quotes may close the content
            return;
        }
        ++i_;
        while (i_ < n && text_[i_] != q && text_[i_] != '\n') {
            if (q == '"' && text_[i_] == '\\') ++i_;
            ++i_;
        }
        if (i_ < n && text_[i_] == q) ++i_;
    }

    void key_char(char c) {
        if (c == '[' && open_.empty() && !header_) {
            // A table header: "[a.b]" or "[[a.b]]" replaces the enclosing table.
            header_ = true;
            key_parts_ = 1;
        } else if (c == '.') {
            refuse_if_deep((header_ ? 0 : header_levels_) + open_levels_ + ++key_parts_);
        } else if (c == ']' && header_) {
            header_levels_ = key_parts_;
            while (i_ + 1 < text_.size() && text_[i_ + 1] == ']') ++i_;
            in_key_ = false;
        } else if (c == '=') {
            refuse_if_deep(header_levels_ + open_levels_ + key_parts_);
            value_levels_ = key_parts_;
            in_key_ = false;
        } else if (c == '}' && !open_.empty() && open_.back().table) {  // "{ }" or a trailing comma
            close_container();
            in_key_ = false;
        }
    }

    void value_char(char c) {
        if (c == '{' || c == '[') {
            open_.push_back({value_levels_, c == '{'});
            open_levels_ += value_levels_;
            refuse_if_deep(header_levels_ + open_levels_);
            if (c == '{') start_key();
            value_levels_ = 1;  // an array's elements sit one level below it
        } else if ((c == '}' || c == ']') && !open_.empty()) {
            close_container();
        } else if (c == ',' && !open_.empty()) {
            // Inside an inline table a comma starts the next key; inside an array, the next value.
            if (open_.back().table) start_key();
            value_levels_ = 1;
        }
    }

    void close_container() {
        open_levels_ -= open_.back().levels;
        open_.pop_back();
    }

    std::string_view text_;
    const std::string& file_;
    size_t i_ = 0;
    size_t line_no_ = 1;
    // Levels taken by the enclosing table header and by each open inline table
    // or array; the key being read adds its own parts on top.
    size_t header_levels_ = 0;
    std::vector<Open> open_;
    size_t open_levels_ = 0;
    bool in_key_ = true;       // reading a key (else a value)
    size_t key_parts_ = 1;     // parts of the key being read
    bool header_ = false;      // the key is a [table] or [[array]] header
    size_t value_levels_ = 0;  // levels of the value being read below its container
};

}  // namespace

void check_toml_key_depth(std::string_view text, const std::string& file) { KeyDepthScanner(text, file).run(); }

}  // namespace qm
