/*
 * Turns devicetree source text into tokens and checks that included text is UTF-8. A Lexer keeps a
 * stack of sources: the text it was built with sits at the bottom, and each /include/ directive
 * pushes the named file. That file is read as a regular file within depth, count and total-size
 * limits, lexed in place until it runs out, and then popped. Each call to next skips blanks,
 * comments, line markers and include directives, lexes one token, and updates a scanner state.
 * That state decides whether the same characters read as a name, a run of hex digits or a number.
 * Errors are reported at a position in the file being read.
 */
#include "libs/formats/devicetree_lexer.h"
#include "libs/core/text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qm::dts {

// The lead byte fixes each sequence's length and first bits: 110xxxxx means two bytes, 1110xxxx
// three, and 11110xxx four. Each continuation byte must be 10xxxxxx. A stray continuation byte, a
// lead of 0xF8 or above, or a sequence cut short by the end of the text fails at once. The
// position returned is always the first byte of the failing sequence.
size_t find_invalid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        if (text.size() - i < len) return i;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return i;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        static constexpr std::array<uint32_t, 5> min_for_len{0, 0, 0x80, 0x800, 0x10000};
        // Examples: C0 80 decodes to 0, below the 0x80 minimum for two bytes. ED A0 80 gives
        // 0xD800, a surrogate. F4 90 80 80 gives 0x110000, past the top.
        if (cp < min_for_len[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return i;
        i += len;
    }
    return std::string_view::npos;
}

namespace detail {

namespace {

// Include depth at which the reference compiler gives up as well.
constexpr size_t kMaxIncludeDepth = 200;
// A board's source includes a handful of files and is far below a megabyte;
// these bound the work a source that includes files over and over can cause.
constexpr size_t kMaxIncludes = 1000;
// 16 MiB for the bottom text and all included files together. bytes_read_ keeps the running total.
constexpr size_t kMaxSourceBytes = size_t{16} << 20;

// Reads a regular file whole, at most `limit` bytes (more is an error). The
// type is checked before the file is opened, so a FIFO or a device is never
// opened (opening one can block or act on the device), and again on the open
// descriptor in case the name was swapped in between.
enum class ReadResult { ok, failed, too_big };
#ifdef _WIN32
// Windows: no FIFOs to block on; the type is checked by name (a device name
// such as CON or NUL is not a regular file), then the file is read.
ReadResult read_regular_file(const std::filesystem::path& p, size_t limit, std::string& out, std::string& why) {
    std::error_code ec;
    // A missing or unreadable path is reported as ENOENT, whatever the cause.
    const auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) {
        why = std::strerror(ENOENT);
        return ReadResult::failed;
    }
    if (!std::filesystem::is_regular_file(st)) {
        why = std::filesystem::is_directory(st) ? std::strerror(EISDIR) : "not a regular file";
        return ReadResult::failed;
    }
    // The size is checked before reading and again while reading, since the file may grow in
    // between.
    if (std::filesystem::file_size(p, ec) > limit) return ReadResult::too_big;
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        // Falls back to EACCES when the stream failure left errno at zero.
        why = std::strerror(errno ? errno : EACCES);
        return ReadResult::failed;
    }
    out.clear();
    char buf[65536];
    // read fails on the last, partial block, but gcount still holds its bytes, so the loop ends
    // only when a read yields nothing. The limit is tested before each append, so out never
    // exceeds limit.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        if (out.size() + static_cast<size_t>(f.gcount()) > limit) return ReadResult::too_big;
        out.append(buf, static_cast<size_t>(f.gcount()));
    }
    if (f.bad()) {
        why = "read error";
        return ReadResult::failed;
    }
    return ReadResult::ok;
}
#else
ReadResult read_regular_file(const std::filesystem::path& p, size_t limit, std::string& out, std::string& why) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(p.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return ReadResult::failed;
    }
    auto not_regular = [&](const struct stat& s) {
        why = S_ISDIR(s.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return ReadResult::failed;
    };
    if (!S_ISREG(st.st_mode)) return not_regular(st);
    if (static_cast<uint64_t>(st.st_size) > limit) return ReadResult::too_big;
    // O_NONBLOCK keeps open from waiting if a FIFO was swapped in after stat. O_NOCTTY keeps a
    // terminal from becoming the controlling one. O_CLOEXEC keeps the descriptor out of child
    // processes.
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return ReadResult::failed;
    }
    ReadResult result = ReadResult::ok;
    // Checks the type again, on the descriptor actually opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = not_regular(st);
    } else {
        out.clear();
        char buf[65536];
        for (;;) {
            ssize_t got = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is retried. A read of zero bytes means end of file.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                why = std::strerror(errno);
                result = ReadResult::failed;
                break;
            }
            if (got == 0) break;
            // Tested before appending, so out stays within limit.
            if (out.size() + static_cast<size_t>(got) > limit) {
                result = ReadResult::too_big;
                break;
            }
            out.append(buf, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return result;
}
#endif

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_label_start(char c) { return is_alpha(c) || c == '_'; }
bool is_label_char(char c) { return is_label_start(c) || is_digit(c); }
// Node and property name characters together, '@' included. The checks narrow them per kind.
bool is_name_char(char c) {
    return is_alpha(c) || is_digit(c) || c == ',' || c == '.' || c == '_' || c == '+' || c == '*' || c == '#' ||
           c == '?' || c == '@' || c == '-';
}
// Expects a hex digit. lex_literal also feeds it octal and decimal digits and rejects any value at
// or above the base.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

struct Keyword {
    std::string_view text;
    Tok kind;
};
// Matched as a prefix whenever a token starts with '/'.
constexpr std::array<Keyword, 8> kKeywords{{
    {"/dts-v1/", Tok::v1},
    {"/plugin/", Tok::plugin},
    {"/memreserve/", Tok::memreserve},
    {"/bits/", Tok::bits},
    {"/delete-property/", Tok::del_prop},
    {"/delete-node/", Tok::del_node},
    {"/omit-if-no-ref/", Tok::omit_no_ref},
    {"/incbin/", Tok::incbin},
}};

// Tried before the single-character fallback, so "<<" becomes one token.
constexpr std::array<std::string_view, 8> kOperators{"<<", ">>", "<=", ">=", "==", "!=", "&&", "||"};

// Printable ASCII is quoted. Any other byte is shown as two hex digits, so a tab becomes "byte
// 0x09".
std::string printable(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    static const char digits[] = "0123456789abcdef";
    return std::string("byte 0x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

// The in-memory text is the bottom source. It counts against the size budget, and the directory of
// its file name is where its includes are looked up.
Lexer::Lexer(std::string_view text, const std::string& file_name) {
    Source s;
    s.file = file_name;
    s.dir = std::filesystem::path(file_name).parent_path();
    s.text = std::string(text);
    bytes_read_ = s.text.size();
    stack_.push_back(std::move(s));
}

SourcePos Lexer::here() const {
    const Source& s = stack_.back();
    return SourcePos{s.file, s.line, s.column};
}

char Lexer::peek(size_t ahead) const {
    const Source& s = stack_.back();
    // Past the end, peek gives '\0', so loops that stop at '\0' also stop at the end of the text.
    // A NUL byte in the text reads the same, so the end test that counts compares the offset.
    return s.at + ahead < s.text.size() ? s.text[s.at + ahead] : '\0';
}

bool Lexer::starts_with(std::string_view p) const {
    const Source& s = stack_.back();
    return std::string_view(s.text).substr(s.at).starts_with(p);
}

void Lexer::advance(size_t n) {
    Source& s = src();
    // Never moves past the end of the current source. A newline starts the next line at column 1.
    for (size_t k = 0; k < n && s.at < s.text.size(); ++k) {
        char c = s.text[s.at++];
        if (c == '\n') {
            ++s.line;
            s.column = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++s.column;  // columns count characters, not UTF-8 continuation bytes
        }
    }
}

void Lexer::error(const SourcePos& pos, const std::string& problem) const { fail_at(pos, problem); }

// "# 12 "file.dts"" at the start of a line, as a preprocessor leaves it.
bool Lexer::try_line_marker() {
    if (src().column != 1 || peek() != '#') return false;
    size_t i = 1;
    // "#line" needs the same blank and number after it as "#".
    if (starts_with("#line")) i = 5;
    auto blanks = [&] {
        size_t start = i;
        while (peek(i) == ' ' || peek(i) == '\t') ++i;
        return i > start;
    };
    auto digits = [&] {
        size_t start = i;
        while (is_digit(peek(i))) ++i;
        return i > start;
    };
    if (!blanks() || !digits() || !blanks() || peek(i) != '"') return false;
    ++i;
    while (peek(i) != '"') {
        char c = peek(i);
        if (c == '\0' || c == '\n') return false;
        if (c == '\\') {
            if (peek(i + 1) == '\0' || peek(i + 1) == '\n') return false;
            ++i;
        }
        ++i;
    }
    ++i;
    // Each " <digits>" group is consumed. A blank with no number after it is given back.
    for (;;) {
        size_t save = i;
        if (!blanks() || !digits()) {
            i = save;
            break;
        }
    }
    advance(i);
    return true;
}

// "/include/ "file"": the named file's text takes the place of the directive.
bool Lexer::try_include() {
    static constexpr std::string_view kw = "/include/";
    if (!starts_with(kw)) return false;
    size_t i = kw.size();
    while (is_space(peek(i))) ++i;
    // Without a quoted name this is not an include, and the characters are lexed as ordinary
    // tokens.
    if (peek(i) != '"') return false;
    size_t name_start = ++i;
    // A backslash skips the character after it, but the name is taken raw, escapes included.
    while (peek(i) != '"') {
        char c = peek(i);
        if (c == '\0') return false;
        if (c == '\\') {
            if (peek(i + 1) == '\0' || peek(i + 1) == '\n') return false;
            ++i;
        }
        ++i;
    }
    // Errors about the include point at the directive. The directive is consumed before the push,
    // so the includer resumes just after it once the included text runs out.
    SourcePos at = here();
    std::string name = src().text.substr(src().at + name_start, i - name_start);
    advance(i + 1);
    push_source(name, at);
    return true;
}

void Lexer::push_source(const std::string& name, const SourcePos& at) {
    // Depth counts the whole stack, bottom source included. The include count covers the whole
    // run, so the 1001st include fails even when nothing is nested.
    if (stack_.size() >= kMaxIncludeDepth) error(at, "includes nested too deeply at \"" + name + "\"");
    if (++includes_ > kMaxIncludes)
        error(at, "cannot include \"" + name + "\": a source may include at most " + std::to_string(kMaxIncludes) +
                      " files in all");
    std::filesystem::path p(name);
    // Relative names resolve against the directory of the file holding the directive.
    if (p.is_relative()) p = src().dir / p;
    Source s;
    std::string why;
    // What is left of the shared budget. Once the budget is used up this is 0, and any non-empty
    // include then fails as too big.
    const size_t room = bytes_read_ < kMaxSourceBytes ? kMaxSourceBytes - bytes_read_ : 0;
    switch (read_regular_file(p, room, s.text, why)) {
    case ReadResult::ok: break;
    case ReadResult::failed: error(at, "cannot open include file \"" + name + "\": " + why);
    case ReadResult::too_big:
        error(at, "cannot include \"" + name + "\": a source and its includes may hold at most " +
                      std::to_string(kMaxSourceBytes >> 20) + " MiB in all");
    }
    bytes_read_ += s.text.size();
    s.file = p.string();
    s.dir = p.parent_path();
    // The bad byte is found before the push but reported after it. Advancing to it makes the error
    // name a line and column inside the included file.
    size_t bad = find_invalid_utf8(s.text);
    stack_.push_back(std::move(s));
    if (bad != std::string_view::npos) {
        advance(bad);
        error(here(), "not UTF-8 text");
    }
}

void Lexer::skip_blanks() {
    for (;;) {
        Source& s = src();
        if (s.at >= s.text.size()) {
            // An exhausted included source is popped and lexing continues in its includer. The
            // bottom source is never popped, so its end is the end of file.
            if (stack_.size() == 1) return;
            stack_.pop_back();
            continue;
        }
        char c = s.text[s.at];
        if (is_space(c)) {
            advance();
        } else if (starts_with("/*")) {
            size_t end = s.text.find("*/", s.at + 2);
            // An unclosed comment is reported at its opening.
            if (end == std::string::npos) error(here(), "comment is never closed");
            advance(end + 2 - s.at);
        } else if (starts_with("//")) {
            size_t end = s.text.find('\n', s.at);
            // The reference compiler needs the newline too.
            if (end == std::string::npos) error(here(), "a // comment at the end of the file must end with a newline");
            advance(end + 1 - s.at);
        } else if (!try_line_marker() && !try_include()) {
            return;
        }
    }
}

Token Lexer::next() {
    skip_blanks();
    Token t = lex_token();
    // Track the scanner state exactly as the reference compiler does.
    switch (t.kind) {
    // Values follow /dts-v1/, /memreserve/ and a name. A name can follow '{', ';' and the delete
    // keywords. '[' opens bytes, and only a ']' read in bytes state closes them. For example,
    // after "{" the text "reg" lexes as a name, "= <" as punctuation, and "0x10" as a literal.
    case Tok::v1:
    case Tok::memreserve:
    case Tok::name:
        state_ = State::normal;
        break;
    case Tok::del_prop:
    case Tok::del_node:
        state_ = State::name;
        break;
    case Tok::punct:
        if (t.text == "{" || t.text == ";") state_ = State::name;
        else if (t.text == "[") state_ = State::bytes;
        else if (t.text == "]" && state_ == State::bytes) state_ = State::normal;
        break;
    default:
        break;
    }
    return t;
}

Token Lexer::lex_token() {
    Token t;
    t.pos = here();
    // included marks tokens from an included file, whose text messages do not quote.
    t.included = stack_.size() > 1;
    char c = peek();
    // Compares the offset rather than the character, so a NUL byte in the text is not end of file.
    // t is returned with its default kind.
    if (src().at >= src().text.size()) return t;  // eof
    if (c == '"') return lex_string();
    if (c == '/') {
        for (const Keyword& k : kKeywords) {
            if (starts_with(k.text)) {
                t.kind = k.kind;
                t.text = std::string(k.text);
                advance(k.text.size());
                return t;
            }
        }
    }
    // A label: "name:" in every state.
    if (is_label_start(c)) {
        size_t i = 0;
        while (is_label_char(peek(i))) ++i;
        // The text excludes the colon. Without a colon, the characters fall through to the later
        // cases.
        if (peek(i) == ':') {
            t.kind = Tok::label;
            t.text = src().text.substr(src().at, i);
            advance(i + 1);
            return t;
        }
    }
    if (c == '&') {
        // "&{/wifi/brd_rf}" gives the text "/wifi/brd_rf", with the braces dropped. Without a
        // closing brace, the '&' falls through to the later cases.
        if (starts_with("&{/")) {
            size_t i = 3;
            while (is_name_char(peek(i)) || peek(i) == '/') ++i;
            if (peek(i) == '}') {
                t.kind = Tok::path_ref;
                t.text = src().text.substr(src().at + 2, i - 2);
                advance(i + 1);
                return t;
            }
        } else if (is_label_start(peek(1))) {
            size_t i = 1;
            while (is_label_char(peek(i))) ++i;
            t.kind = Tok::label_ref;
            // The text drops the '&'.
            t.text = src().text.substr(src().at + 1, i - 1);
            advance(i);
            return t;
        }
    }
    // Only in name state. A leading backslash is consumed and left out of the text.
    if (state_ == State::name && (is_name_char(c) || (c == '\\' && is_name_char(peek(1))))) {
        size_t start = c == '\\' ? 1 : 0;
        size_t i = start;
        while (is_name_char(peek(i))) ++i;
        t.kind = Tok::name;
        t.text = src().text.substr(src().at + start, i - start);
        advance(i);
        return t;
    }
    // The whole run is one token, however many digits it has: "[0a1b]" gives "0a1b".
    if (state_ == State::bytes && is_hex(c)) {
        size_t i = 0;
        while (is_hex(peek(i))) ++i;
        t.kind = Tok::hex_run;
        t.text = src().text.substr(src().at, i);
        advance(i);
        return t;
    }
    // Digits start a number only in normal state. In name state they were already taken as a name,
    // and in bytes state as hex.
    if (state_ == State::normal && is_digit(c)) return lex_literal();
    if (c == '\'') {
        size_t i = 1;
        while (peek(i) != '\'' && peek(i) != '\0') i += peek(i) == '\\' && peek(i + 1) != '\0' ? 2 : 1;
        if (peek(i) == '\'') {
            t.kind = Tok::char_literal;
            t.text = src().text.substr(src().at, i + 1);
            advance(i + 1);
            return t;
        }
    }
    for (std::string_view op : kOperators) {
        if (starts_with(op)) {
            t.kind = Tok::punct;
            t.text = std::string(op);
            advance(op.size());
            return t;
        }
    }
    t.kind = Tok::punct;
    t.text = std::string(1, c);
    advance();
    return t;
}

// A number as the reference compiler reads it: decimal, 0x hex, or octal with
// a leading zero, with an optional U, L, UL, LL or ULL suffix.
Token Lexer::lex_literal() {
    Token t;
    t.kind = Tok::literal;
    t.pos = here();
    t.included = stack_.size() > 1;
    size_t i = 0;
    // Hex needs a hex digit right after "0x". Otherwise "0" is read as a number and the 'x' is
    // left for the next token.
    bool hex = peek() == '0' && (peek(1) == 'x' || peek(1) == 'X') && is_hex(peek(2));
    if (hex) {
        i = 2;
        while (is_hex(peek(i))) ++i;
    } else {
        while (is_digit(peek(i))) ++i;
    }
    size_t digits_end = i;
    // Longest suffixes come first, so "ULL" is not taken as "U". Suffixes match in capitals only
    // and do not change the value.
    for (std::string_view suffix : {"ULL", "UL", "LL", "U", "L"}) {
        if (std::string_view(src().text).substr(src().at + i).starts_with(suffix)) {
            i += suffix.size();
            break;
        }
    }
    t.text = src().text.substr(src().at, i);
    std::string_view digits = std::string_view(t.text).substr(0, digits_end);
    // A leading zero means octal only when more digits follow. "017" is 15 and "0" is decimal 0,
    // while "09" fails as a bad literal because 9 is not below 8.
    unsigned base = hex ? 16 : (digits.size() > 1 && digits[0] == '0' ? 8 : 10);
    if (hex) digits.remove_prefix(2);
    uint64_t v = 0;
    for (char d : digits) {
        unsigned dv = static_cast<unsigned>(hex_value(d));
        // The text of an included file is left out of the message, as describe does.
        const std::string shown = t.included ? "" : " '" + t.text + "'";
        if (dv >= base) error(t.pos, "bad integer literal" + shown);
        // Refuses any digit that would push v * base + dv past 64 bits, before it is added.
        if (v > (UINT64_MAX - dv) / base) error(t.pos, "integer literal" + shown + " out of range");
        v = v * base + dv;
    }
    t.number = v;
    advance(i);
    return t;
}

Token Lexer::lex_string() {
    Token t;
    t.kind = Tok::string;
    t.pos = here();
    t.included = stack_.size() > 1;
    advance();  // opening quote
    for (;;) {
        char c = peek();
        // An unclosed string is reported at its opening quote. A raw newline is kept in the text;
        // only a backslash before a newline or before the end is refused.
        if (src().at >= src().text.size()) error(t.pos, "string is never closed");
        if (c == '"') {
            advance();
            return t;
        }
        if (c != '\\') {
            t.text += c;
            advance();
            continue;
        }
        SourcePos esc = here();
        char e = peek(1);
        if (e == '\0' || e == '\n') error(esc, "string is never closed");
        advance(2);
        switch (e) {
        case 'a': t.text += '\a'; break;
        case 'b': t.text += '\b'; break;
        case 't': t.text += '\t'; break;
        case 'n': t.text += '\n'; break;
        case 'v': t.text += '\v'; break;
        case 'f': t.text += '\f'; break;
        case 'r': t.text += '\r'; break;
        case 'x': {
            // \x takes one or two hex digits: "\x41" is 'A', and "\x4g" is 0x04 followed by 'g'.
            if (!is_hex(peek())) error(esc, "\\x used with no following hex digits");
            int v = 0;
            for (int k = 0; k < 2 && is_hex(peek()); ++k) {
                v = v * 16 + hex_value(peek());
                advance();
            }
            t.text += static_cast<char>(v);
            break;
        }
        default:
            // Takes up to three octal digits, cut to 8 bits: "\101" is 'A', and "\777" is 0xFF.
            if (e >= '0' && e <= '7') {
                int v = e - '0';
                for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) {
                    v = v * 8 + (peek() - '0');
                    advance();
                }
                t.text += static_cast<char>(v & 0xFF);
            } else {
                t.text += e;  // \\, \", \' and any other character stand for themselves
            }
        }
    }
}

std::string describe(const Token& t) {
    // Tokens from included files are never quoted in messages; only their end of file is named.
    if (t.included && t.kind != Tok::eof) return "text of an included file (not shown)";
    switch (t.kind) {
    case Tok::eof: return "end of file";
    case Tok::punct: return t.text.size() == 1 ? printable(t.text[0]) : "'" + t.text + "'";
    case Tok::string: return "a string";
    case Tok::literal: return "number " + t.text;
    case Tok::char_literal: return "character literal " + t.text;
    case Tok::label: return "label '" + t.text + ":'";
    case Tok::label_ref: return "reference &" + t.text;
    case Tok::path_ref: return "reference &{" + t.text + "}";
    case Tok::hex_run: return "'" + t.text + "'";
    default: return "'" + t.text + "'";
    }
}

}  // namespace detail
}  // namespace qm::dts
