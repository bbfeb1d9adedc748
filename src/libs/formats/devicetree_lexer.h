#pragma once
// Tokens of devicetree source. Like the reference compiler's scanner the lexer
// keeps a state: right after "{" or ";" a word is a node or property name,
// inside "[...]" it is a run of hex digits, elsewhere a number. /include/
// files, comments and line markers are handled here and never reach the parser.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/formats/devicetree.h"

namespace qm::dts::detail {

enum class Tok {
    eof,
    v1,           // /dts-v1/
    plugin,       // /plugin/
    memreserve,   // /memreserve/
    bits,         // /bits/
    del_prop,     // /delete-property/
    del_node,     // /delete-node/
    omit_no_ref,  // /omit-if-no-ref/
    incbin,       // /incbin/
    label,        // name:        text = name
    literal,      // 12, 0x1f     number
    char_literal, // 'a'
    label_ref,    // &name        text = name
    path_ref,     // &{/path}     text = /path
    name,         // node or property name (leading backslash dropped)
    hex_run,      // hex digits inside a byte string
    string,       // "..."        text = decoded bytes
    punct,        // any other character or two-character operator; text holds it
};

struct Token {
    Tok kind = Tok::eof;
    std::string text;
    uint64_t number = 0;
    SourcePos pos;
    bool included = false;  // read from an /include/ file, whose text messages never quote

    bool is(std::string_view p) const { return kind == Tok::punct && text == p; }
};

// How a token reads in a message: "end of file", "'}'", "number 12"... A
// token of an included file is not quoted: /include/ can name any file, and
// its text must not reach a message.
std::string describe(const Token& t);

class Lexer {
public:
    // `text` is the top-level source; its /include/ files are looked up in
    // the directory of `file_name`.
    Lexer(std::string_view text, const std::string& file_name);
    Token next();

private:
    enum class State { normal, name, bytes };
    struct Source {
        std::string file;
        std::filesystem::path dir;
        std::string text;
        size_t at = 0;
        int line = 1;
        int column = 1;
    };

    Source& src() { return stack_.back(); }
    SourcePos here() const;
    char peek(size_t ahead = 0) const;
    bool starts_with(std::string_view s) const;
    void advance(size_t n = 1);
    void skip_blanks();
    bool try_line_marker();
    bool try_include();
    void push_source(const std::string& name, const SourcePos& at);
    Token lex_token();
    Token lex_string();
    Token lex_literal();
    [[noreturn]] void error(const SourcePos& pos, const std::string& problem) const;

    std::vector<Source> stack_;
    State state_ = State::normal;
    size_t includes_ = 0;    // /include/ files read so far
    size_t bytes_read_ = 0;  // bytes of every source read so far
};

}  // namespace qm::dts::detail
