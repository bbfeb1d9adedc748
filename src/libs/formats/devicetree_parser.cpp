// The parser of devicetree source: tokens in, one merged tree out, checked
// (devicetree_checks.h) before it is returned. Blocks are merged into the tree
// as they are read (devicetree_tree.h).
#include <algorithm>

#include "libs/core/file_io.h"
#include "libs/formats/devicetree.h"
#include "libs/formats/devicetree_checks.h"
#include "libs/formats/devicetree_lexer.h"
#include "libs/formats/devicetree_tree.h"

namespace qm::dts {

namespace {

using detail::add_label;
using detail::check_tree;
using detail::Lexer;
using detail::MergeTree;
using detail::ref_text;
using detail::Tok;
using detail::Token;

// Largest value a cell may hold; plain_number also compares its `max` against it to decide whether
// the range appears in its message.
constexpr uint64_t kMaxCell = 0xFFFFFFFFu;
// Deeper nesting is refused (the reference compiler gives up a little later).
// The limit holds for the merged tree: a "&label { }" block counts from the
// depth of the node it extends, so the node destructors and the parser's own
// recursion, the only recursive code left, stay within the stack.
constexpr int kMaxNodeDepth = 2000;

// Recursive descent with one token of lookahead: tok_ always holds the current, not yet consumed
// token. Each check that fails ends in fail_at or syntax_error, so a method either consumes its
// whole construct or does not return. depth_ counts the node nesting that parse_node enforces.
class Parser {
public:
    // Reading the first token here lets parse() test tok_ at once.
    Parser(std::string_view text, const std::string& file_name) : lex_(text, file_name) { advance(); }

    std::unique_ptr<Node> parse();

private:
    void advance() { tok_ = lex_.next(); }
    // describe() leaves out the text of tokens read from an /include/ file.
    [[noreturn]] void syntax_error(const std::string& expected) const {
        fail_at(tok_.pos, "syntax error: expected " + expected + ", found " + detail::describe(tok_));
    }
    [[noreturn]] void unsupported(const std::string& what) const {
        fail_at(tok_.pos, what + " is not supported");
    }
    void expect(std::string_view p, const std::string& expected) {
        if (!tok_.is(p)) syntax_error(expected);
        advance();
    }
    // Collects consecutive "name:" tokens; the list is empty when the current token is not a
    // label.
    std::vector<std::string> take_labels() {
        std::vector<std::string> labels;
        while (tok_.kind == Tok::label) {
            labels.push_back(tok_.text);
            advance();
        }
        return labels;
    }
    uint64_t plain_number(uint64_t max, const std::string& what);
    std::unique_ptr<Node> parse_node(std::string name, const SourcePos& pos);
    void parse_value(Property& prop);
    Chunk parse_cells(int bits, std::vector<std::string>& labels);
    Chunk parse_bytes(std::vector<std::string>& labels);

    Lexer lex_;
    Token tok_;
    int depth_ = 0;
};

// A cell or /memreserve/ number: a literal and nothing else.
uint64_t Parser::plain_number(uint64_t max, const std::string& what) {
    // The limit depends on the caller: with /bits/ 8 the limit is 255, so 0x100 is refused. The
    // value's text is left out of the message when the token came from an included file.
    if (tok_.kind == Tok::literal) {
        if (tok_.number > max)
            fail_at(tok_.pos, "value " + (tok_.included ? "" : tok_.text + " ") + "out of range for " + what);
        uint64_t v = tok_.number;
        advance();
        return v;
    }
    // Expression-like starts get a specific message instead of a generic syntax error. The range
    // wording appears only when max equals kMaxCell, that is for 32- and 64-bit cells, and not for
    // 8/16-bit cells or /memreserve/.
    if (tok_.kind == Tok::char_literal || tok_.kind == Tok::label_ref || tok_.kind == Tok::path_ref ||
        tok_.is("(") || tok_.is("-") || tok_.is("~") || tok_.is("!"))
        fail_at(tok_.pos, what + " must be a plain number" +
                                     (max == kMaxCell ? " from 0 to 4294967295" : "") + ", not " +
                                     detail::describe(tok_));
    // syntax_error never returns, so no value is needed after it.
    syntax_error("a number");
}

Chunk Parser::parse_cells(int bits, std::vector<std::string>& labels) {
    Chunk c;
    c.kind = Chunk::Kind::cells;
    c.bits = bits;
    c.pos = tok_.pos;
    advance();  // '<'
    // Widths 8 and 16 give 255 and 65535, 32 gives kMaxCell, and 64 is special-cased because
    // shifting by 64 is undefined. A 64-bit cell is therefore also capped at 4294967295.
    uint64_t max = bits == 64 ? kMaxCell : std::min<uint64_t>(kMaxCell, (uint64_t{1} << bits) - 1);
    for (;;) {
        if (tok_.kind == Tok::label) {
            labels.push_back(tok_.text);
            advance();
            continue;
        }
        if (tok_.is(">")) {
            advance();
            return c;
        }
        // End of file or ';' means the closing '>' is missing.
        if (tok_.kind == Tok::eof || tok_.is(";")) syntax_error("'>'");
        // The cast keeps every value because max never exceeds kMaxCell.
        c.cells.push_back(static_cast<uint32_t>(plain_number(max, "a " + std::to_string(bits) + "-bit cell")));
    }
}

Chunk Parser::parse_bytes(std::vector<std::string>& labels) {
    Chunk c;
    c.kind = Chunk::Kind::bytes;
    c.pos = tok_.pos;
    advance();  // '['
    for (;;) {
        if (tok_.kind == Tok::label) {
            labels.push_back(tok_.text);
            advance();
            continue;
        }
        if (tok_.is("]")) {
            advance();
            return c;
        }
        // Inside brackets the lexer yields hex_run tokens. Each must be exactly two digits: "0a"
        // becomes 10, while a run of three digits is refused by the next check.
        if (tok_.kind != Tok::hex_run) syntax_error("two hex digits or ']'");
        if (tok_.text.size() != 2)
            fail_at(tok_.pos, "byte string token " + (tok_.included ? "" : "'" + tok_.text + "' ") +
                                         "is not a hex number from 00 to FF");
        // Two hex digits always give a value from 0 to 255.
        c.bytes.push_back(static_cast<uint8_t>(std::stoul(tok_.text, nullptr, 16)));
        advance();
    }
}

// After '=': value pieces separated by commas, labels anywhere between them.
void Parser::parse_value(Property& prop) {
    // Marks "name = ...;" apart from a bare "name;", whose has_value stays false.
    prop.has_value = true;
    // Only one <...> group per property is accepted, even if a second one has another /bits/
    // width.
    bool have_cells = false;
    for (;;) {
        for (std::string& l : take_labels()) prop.value_labels.push_back(std::move(l));
        Chunk c;
        if (tok_.kind == Tok::string) {
            c.kind = Chunk::Kind::string;
            c.text = tok_.text;
            c.pos = tok_.pos;
            advance();
        } else if (tok_.is("<") || tok_.kind == Tok::bits) {
            int bits = 32;
            if (tok_.kind == Tok::bits) {
                advance();
                if (tok_.kind != Tok::literal) syntax_error("the element width after /bits/");
                if (tok_.number != 8 && tok_.number != 16 && tok_.number != 32 && tok_.number != 64)
                    fail_at(tok_.pos, "array elements must be 8, 16, 32 or 64 bits");
                bits = static_cast<int>(tok_.number);
                advance();
                if (!tok_.is("<")) syntax_error("'<'");
            }
            if (have_cells)
                fail_at(tok_.pos, "property \"" + prop.name + "\" holds more than one group of cells");
            have_cells = true;
            c = parse_cells(bits, prop.value_labels);
        } else if (tok_.is("[")) {
            c = parse_bytes(prop.value_labels);
        } else if (tok_.kind == Tok::label_ref || tok_.kind == Tok::path_ref) {
            c.kind = Chunk::Kind::path_ref;
            c.text = tok_.text;
            c.pos = tok_.pos;
            advance();
        } else if (tok_.kind == Tok::incbin) {
            unsupported("/incbin/");
        } else {
            syntax_error("a value (string, <cells>, [bytes] or reference)");
        }
        prop.value.push_back(std::move(c));
        for (std::string& l : take_labels()) prop.value_labels.push_back(std::move(l));
        // After each piece a ',' continues the value; anything else must be the closing ';'.
        if (tok_.is(",")) {
            advance();
            continue;
        }
        expect(";", "',' or ';'");
        return;
    }
}

// At '{': properties, then child nodes, then "};".
std::unique_ptr<Node> Parser::parse_node(std::string name, const SourcePos& pos) {
    // depth_ goes up on entry and down only on a normal return. With the root at depth 1, a node
    // at depth 2001 is refused.
    if (++depth_ > kMaxNodeDepth)
        fail_at(pos, "nodes nested more than " + std::to_string(kMaxNodeDepth) + " levels deep");
    auto node = std::make_unique<Node>();
    node->name = std::move(name);
    node->pos = pos;
    expect("{", "'{'");
    // Deleted-node markers count as children. So after "/delete-node/ x;" a property or
    // /delete-property/ in the same block is refused.
    bool seen_child = false;
    auto property_allowed = [&](const SourcePos& at) {
        if (seen_child) fail_at(at, "properties must precede subnodes");
    };
    for (;;) {
        std::vector<std::string> labels = take_labels();
        // '}' closes the node only when no labels are pending; "l: }" falls through to a syntax
        // error.
        if (tok_.is("}") && labels.empty()) {
            advance();
            break;
        }
        // Deletions are stored as marker entries and not applied here. MergeTree acts on them when
        // a later block merges, and strip_markers drops the ones that remain.
        if (tok_.kind == Tok::del_prop || tok_.kind == Tok::del_node) {
            bool is_node = tok_.kind == Tok::del_node;
            SourcePos at = tok_.pos;
            advance();
            if (tok_.kind != Tok::name) syntax_error(is_node ? "a node name" : "a property name");
            if (is_node) {
                auto marker = std::make_unique<Node>();
                marker->name = tok_.text;
                marker->pos = at;
                marker->delete_marker = true;
                node->children.push_back(std::move(marker));
                seen_child = true;
            } else {
                property_allowed(at);
                Property marker;
                marker.name = tok_.text;
                marker.pos = at;
                marker.delete_marker = true;
                node->properties.push_back(std::move(marker));
            }
            advance();
            expect(";", "';'");
            continue;
        }
        if (tok_.kind == Tok::omit_no_ref) unsupported("/omit-if-no-ref/");
        if (tok_.kind != Tok::name) syntax_error("a property, a child node or '}'");
        Token name_tok = tok_;
        advance();
        // A name followed by '{' is a child node, and the labels before the name go to that child;
        // add_label drops repeated labels.
        if (tok_.is("{")) {
            auto child = parse_node(name_tok.text, name_tok.pos);
            for (const std::string& l : labels) add_label(child->labels, l);
            node->children.push_back(std::move(child));
            seen_child = true;
            continue;
        }
        property_allowed(name_tok.pos);
        Property prop;
        prop.name = name_tok.text;
        prop.pos = name_tok.pos;
        for (const std::string& l : labels) add_label(prop.labels, l);
        if (tok_.is("=")) {
            advance();
            parse_value(prop);
        } else {
            expect(";", "'=', ';' or '{'");
        }
        node->properties.push_back(std::move(prop));
    }
    // Each closing '}' must be followed by ';'.
    expect(";", "';' after '}'");
    --depth_;
    return node;
}

// An explicit stack instead of recursion keeps deep trees off the call stack. It removes the
// property and node markers that merging left behind.
void strip_markers(Node& root) {
    std::vector<Node*> todo{&root};
    while (!todo.empty()) {
        Node* node = todo.back();
        todo.pop_back();
        std::erase_if(node->properties, [](const Property& p) { return p.delete_marker; });
        std::erase_if(node->children, [](const auto& c) { return c->delete_marker; });
        for (auto& c : node->children) todo.push_back(c.get());
    }
}

std::unique_ptr<Node> Parser::parse() {
    // "/dts-v1/;" must come first and may be repeated. /plugin/ after any of these headers is
    // refused.
    if (tok_.kind != Tok::v1) fail_at(tok_.pos, "the source must begin with the header \"/dts-v1/;\"");
    while (tok_.kind == Tok::v1) {
        advance();
        expect(";", "';' after /dts-v1/");
        if (tok_.kind == Tok::plugin) unsupported("/plugin/ (devicetree overlays)");
    }
    // A label in front of a /memreserve/ entry is discarded when the next take_labels replaces the
    // list. Only labels still pending before the root '/' are an error.
    std::vector<std::string> labels = take_labels();
    while (tok_.kind == Tok::memreserve) {
        advance();
        // The address and size are range-checked against 64 bits and then thrown away.
        plain_number(UINT64_MAX, "a /memreserve/ address");
        plain_number(UINT64_MAX, "a /memreserve/ size");
        expect(";", "';'");
        labels = take_labels();
    }
    if (!labels.empty()) fail_at(tok_.pos, "the root node cannot carry a label here; use &{/} { }");
    if (!tok_.is("/")) syntax_error("'/' opening the root node");
    SourcePos root_pos = tok_.pos;
    advance();
    // The first root block becomes the tree itself; MergeTree indexes it, and every later block is
    // merged into it.
    std::unique_ptr<Node> root = parse_node("", root_pos);
    MergeTree tree(*root);
    while (tok_.kind != Tok::eof) {
        labels = take_labels();
        // At most one label may precede a reference block: "a: b: &x { };" is refused.
        if (labels.size() > 1) syntax_error("a reference after the label");
        if (tok_.is("/") && labels.empty()) {
            SourcePos pos = tok_.pos;
            advance();
            // A later root block merges at the root, so its nesting counts from zero again.
            depth_ = 0;
            tree.merge(*root, parse_node("", pos));
        } else if (tok_.kind == Tok::label_ref || tok_.kind == Tok::path_ref) {
            Token ref = tok_;
            Node* target = tree.find(ref.text);
            if (!target) fail_at(ref.pos, "label or path " + ref_text(ref.text) + " not found");
            advance();
            // For a target at depth 3, depth_ becomes 2. parse_node then counts the block as 3 and
            // its children as 4, the same depths they take in the tree.
            depth_ = tree.depth(*target) - 1;  // the block's nodes sit as deep as the ones they extend
            auto block = parse_node(target->name, ref.pos);
            for (const std::string& l : labels) add_label(block->labels, l);
            tree.merge(*target, std::move(block));
        } else if (tok_.kind == Tok::del_node && labels.empty()) {
            advance();
            if (tok_.kind != Tok::label_ref && tok_.kind != Tok::path_ref) syntax_error("a reference");
            Node* target = tree.find(tok_.text);
            if (!target) fail_at(tok_.pos, "label or path " + ref_text(tok_.text) + " not found");
            // For the root node, MergeTree empties its labels, properties and children but keeps
            // the node itself.
            tree.remove(*target);
            advance();
            expect(";", "';'");
        } else if (tok_.kind == Tok::omit_no_ref) {
            unsupported("/omit-if-no-ref/");
        } else {
            syntax_error(labels.empty() ? "'/', a reference or /delete-node/" : "a reference after the label");
        }
    }
    // Detached nodes are dropped before the checks. check_tree runs before strip_markers, so it
    // still meets delete markers, which Node::property and Node::child skip.
    tree.prune();
    check_tree(*root);
    strip_markers(*root);
    return root;
}

}  // namespace

std::unique_ptr<Node> parse_text(std::string_view text, const std::string& file_name) {
    // Non-UTF-8 input is refused before lexing. Lines count '\n' and columns count only bytes that
    // are not continuation bytes (10xxxxxx). For "é" followed by a bad byte, é's two bytes add one
    // column, so the error is at column 2.
    if (size_t bad = find_invalid_utf8(text); bad != std::string_view::npos) {
        int line = 1, column = 1;
        for (size_t i = 0; i < bad; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        fail_at(SourcePos{file_name, line, column}, "not UTF-8 text");
    }
    return Parser(text, file_name).parse();
}

std::unique_ptr<Node> parse_file(const std::filesystem::path& path) {
    Bytes data;
    std::string why;
    // A devicetree source is an input of the run, never one of its outputs.
    if (!try_read_file(nullptr, path, data, why)) fail(path.string() + ": cannot read: " + why);
    // The file's path serves as the name in messages and as the base for /include/ lookups.
    return parse_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), path.string());
}

}  // namespace qm::dts
