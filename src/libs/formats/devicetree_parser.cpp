// Parser and tree building for devicetree source. Blocks are merged the way
// the reference compiler merges them: a node met for the first time keeps
// everything its block lists (duplicates are reported by the checks), while a
// later block for the same node (a second root block, "&label { }" or
// "&{/path} { }") overrides properties one by one and merges children by name.
#include <algorithm>
#include <map>
#include <set>

#include "libs/core/file_io.h"
#include "libs/formats/devicetree.h"
#include "libs/formats/devicetree_lexer.h"

namespace qm::dts {

namespace {

using detail::Lexer;
using detail::Tok;
using detail::Token;

constexpr uint64_t kMaxCell = 0xFFFFFFFFu;
// Deeper nesting is refused (the reference compiler gives up a little later),
// which keeps every recursive walk of the tree within the stack.
constexpr int kMaxNodeDepth = 2000;

std::string join_path(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string base_name(const std::string& name) { return name.substr(0, name.find('@')); }

void add_label(std::vector<std::string>& labels, const std::string& label) {
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}

Node* first_live_child(Node& node, std::string_view name) {
    for (auto& c : node.children)
        if (!c->delete_marker && c->name == name) return c.get();
    return nullptr;
}

void erase_first_live_child(Node& node, std::string_view name) {
    auto it = std::find_if(node.children.begin(), node.children.end(),
                           [&](const auto& c) { return !c->delete_marker && c->name == name; });
    if (it != node.children.end()) node.children.erase(it);
}

void erase_first_live_property(Node& node, std::string_view name) {
    auto it = std::find_if(node.properties.begin(), node.properties.end(),
                           [&](const Property& p) { return !p.delete_marker && p.name == name; });
    if (it != node.properties.end()) node.properties.erase(it);
}

void merge_nodes(Node& old_node, std::unique_ptr<Node> new_node) {
    for (const std::string& l : new_node->labels) add_label(old_node.labels, l);
    for (Property& p : new_node->properties) {
        if (p.delete_marker) {
            erase_first_live_property(old_node, p.name);
            continue;
        }
        auto it = std::find_if(old_node.properties.begin(), old_node.properties.end(),
                               [&](const Property& q) { return !q.delete_marker && q.name == p.name; });
        if (it == old_node.properties.end()) {
            old_node.properties.push_back(std::move(p));
            continue;
        }
        for (const std::string& l : p.labels) add_label(it->labels, l);
        it->has_value = p.has_value;
        it->value = std::move(p.value);
        it->value_labels = std::move(p.value_labels);
        it->pos = p.pos;
    }
    for (auto& c : new_node->children) {
        if (c->delete_marker) {
            erase_first_live_child(old_node, c->name);
            continue;
        }
        if (Node* old_child = first_live_child(old_node, c->name)) merge_nodes(*old_child, std::move(c));
        else old_node.children.push_back(std::move(c));
    }
}

Node* find_by_label(Node& node, const std::string& label) {
    if (std::find(node.labels.begin(), node.labels.end(), label) != node.labels.end()) return &node;
    for (auto& c : node.children) {
        if (c->delete_marker) continue;
        if (Node* n = find_by_label(*c, label)) return n;
    }
    return nullptr;
}

Node* find_by_path(Node& node, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return &node;
    size_t slash = path.find('/');
    std::string_view head = path.substr(0, slash);
    for (auto& c : node.children) {
        if (c->delete_marker || c->name != head) continue;
        return slash == std::string_view::npos ? c.get() : find_by_path(*c, path.substr(slash + 1));
    }
    return nullptr;
}

// "&label" or "&{/path}"; a reference text starting with '/' is a path.
Node* find_by_ref(Node& root, const std::string& ref) {
    if (!ref.empty() && ref.front() == '/') return find_by_path(root, ref);
    return find_by_label(root, ref);
}

bool find_path_of(const Node& node, const Node* target, const std::string& path, std::string& out) {
    if (&node == target) {
        out = path;
        return true;
    }
    for (const auto& c : node.children)
        if (!c->delete_marker && find_path_of(*c, target, join_path(path, c->name), out)) return true;
    return false;
}

Node* find_parent(Node& node, const Node* target) {
    for (auto& c : node.children) {
        if (c.get() == target) return &node;
        if (Node* p = find_parent(*c, target)) return p;
    }
    return nullptr;
}

std::string ref_text(const std::string& ref) {
    return !ref.empty() && ref.front() == '/' ? "&{" + ref + "}" : "&" + ref;
}

class Parser {
public:
    Parser(std::string_view text, const std::string& file_name) : lex_(text, file_name) { advance(); }

    std::unique_ptr<Node> parse();

private:
    void advance() { tok_ = lex_.next(); }
    [[noreturn]] void syntax_error(const std::string& expected) const {
        throw DtsError(tok_.pos, "syntax error: expected " + expected + ", found " + detail::describe(tok_));
    }
    [[noreturn]] void unsupported(const std::string& what) const {
        throw DtsError(tok_.pos, what + " is not supported");
    }
    void expect(std::string_view p, const std::string& expected) {
        if (!tok_.is(p)) syntax_error(expected);
        advance();
    }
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
    if (tok_.kind == Tok::literal) {
        if (tok_.number > max)
            throw DtsError(tok_.pos, "value " + tok_.text + " out of range for " + what);
        uint64_t v = tok_.number;
        advance();
        return v;
    }
    if (tok_.kind == Tok::char_literal || tok_.kind == Tok::label_ref || tok_.kind == Tok::path_ref ||
        tok_.is("(") || tok_.is("-") || tok_.is("~") || tok_.is("!"))
        throw DtsError(tok_.pos, what + " must be a plain number" +
                                     (max == kMaxCell ? " from 0 to 4294967295" : "") + ", not " +
                                     detail::describe(tok_));
    syntax_error("a number");
}

Chunk Parser::parse_cells(int bits, std::vector<std::string>& labels) {
    Chunk c;
    c.kind = Chunk::Kind::cells;
    c.bits = bits;
    c.pos = tok_.pos;
    advance();  // '<'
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
        if (tok_.kind == Tok::eof || tok_.is(";")) syntax_error("'>'");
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
        if (tok_.kind != Tok::hex_run) syntax_error("two hex digits or ']'");
        if (tok_.text.size() != 2)
            throw DtsError(tok_.pos, "byte string token '" + tok_.text + "' is not a hex number from 00 to FF");
        c.bytes.push_back(static_cast<uint8_t>(std::stoul(tok_.text, nullptr, 16)));
        advance();
    }
}

// After '=': value pieces separated by commas, labels anywhere between them.
void Parser::parse_value(Property& prop) {
    prop.has_value = true;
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
                    throw DtsError(tok_.pos, "array elements must be 8, 16, 32 or 64 bits");
                bits = static_cast<int>(tok_.number);
                advance();
                if (!tok_.is("<")) syntax_error("'<'");
            }
            if (have_cells)
                throw DtsError(tok_.pos, "property \"" + prop.name + "\" holds more than one group of cells");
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
    if (++depth_ > kMaxNodeDepth)
        throw DtsError(pos, "nodes nested more than " + std::to_string(kMaxNodeDepth) + " levels deep");
    auto node = std::make_unique<Node>();
    node->name = std::move(name);
    node->pos = pos;
    expect("{", "'{'");
    bool seen_child = false;
    auto property_allowed = [&](const SourcePos& at) {
        if (seen_child) throw DtsError(at, "properties must precede subnodes");
    };
    for (;;) {
        std::vector<std::string> labels = take_labels();
        if (tok_.is("}") && labels.empty()) {
            advance();
            break;
        }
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
    expect(";", "';' after '}'");
    --depth_;
    return node;
}

class Checker {
public:
    explicit Checker(Node& root) : root_(root) {}
    void run() {
        walk(root_, "/");
        check_phandles();
    }

private:
    // A label names one node, one property or one place inside a value.
    struct LabelSite {
        std::string target;
        SourcePos pos;
    };

    void define_label(const std::string& label, const std::string& target, const SourcePos& pos) {
        auto [it, fresh] = labels_.emplace(label, LabelSite{target, pos});
        if (!fresh && it->second.target != target)
            throw DtsError(pos, "duplicate label '" + label + "' (also defined at " + it->second.pos.file + ":" +
                                    std::to_string(it->second.pos.line) + ":" +
                                    std::to_string(it->second.pos.column) + ")");
    }

    void walk(Node& node, const std::string& path);
    void check_phandles();

    Node& root_;
    std::map<std::string, LabelSite> labels_;
    std::vector<std::pair<const Node*, const Property*>> phandles_;
    int value_label_sites_ = 0;
};

void Checker::walk(Node& node, const std::string& path) {
    static constexpr std::string_view kNodeChars =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,._+@-";
    static constexpr std::string_view kPropChars =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,._+*#?-";
    // Any entry after a live child of the same name is a duplicate, even a
    // "/delete-node/" of it in the same block: the reference compiler says so.
    std::set<std::string_view> live_names;
    for (const auto& c : node.children) {
        if (live_names.contains(c->name))
            throw DtsError(c->pos, "duplicate node name " + join_path(path, c->name));
        if (!c->delete_marker) live_names.insert(c->name);
    }
    live_names.clear();
    for (const Property& p : node.properties) {
        if (p.delete_marker) continue;
        if (!live_names.insert(p.name).second)
            throw DtsError(p.pos, "duplicate property name \"" + p.name + "\" in " + path);
    }
    for (const std::string& l : node.labels) define_label(l, "node " + path, node.pos);
    for (Property& p : node.properties) {
        if (p.delete_marker) continue;
        if (size_t bad = p.name.find_first_not_of(kPropChars); bad != std::string::npos)
            throw DtsError(p.pos, std::string("bad character '") + p.name[bad] + "' in property name \"" + p.name +
                                      "\"");
        for (const std::string& l : p.labels) define_label(l, "property " + path + ":" + p.name, p.pos);
        for (const std::string& l : p.value_labels) define_label(l, "value " + std::to_string(value_label_sites_++), p.pos);
        for (Chunk& c : p.value) {
            if (c.kind != Chunk::Kind::path_ref) continue;
            Node* target = find_by_ref(root_, c.text);
            std::string target_path;
            if (!target || !find_path_of(root_, target, "/", target_path))
                throw DtsError(c.pos, "reference to non-existent node or label " + ref_text(c.text));
            c.text = target_path;
        }
        if (p.name == "name") {
            bool ok = p.value.size() == 1 && p.value[0].kind == Chunk::Kind::string &&
                      p.value[0].text == base_name(node.name);
            if (!ok) throw DtsError(p.pos, "\"name\" property of " + path + " differs from the node's name");
        }
        if (p.name == "phandle" || p.name == "linux,phandle") phandles_.emplace_back(&node, &p);
    }
    for (auto& c : node.children) {
        if (c->delete_marker) continue;
        const std::string& n = c->name;
        if (size_t bad = n.find_first_not_of(kNodeChars); bad != std::string::npos)
            throw DtsError(c->pos, std::string("bad character '") + n[bad] + "' in node name \"" + n + "\"");
        if (std::count(n.begin(), n.end(), '@') > 1)
            throw DtsError(c->pos, "multiple '@' characters in node name \"" + n + "\"");
        walk(*c, join_path(path, n));
    }
}

void Checker::check_phandles() {
    std::map<uint32_t, const Node*> seen;
    std::map<const Node*, uint32_t> of_node;
    for (auto [node, p] : phandles_) {
        bool one_cell = p->value.size() == 1 && p->value[0].kind == Chunk::Kind::cells && p->value[0].bits == 32 &&
                        p->value[0].cells.size() == 1;
        if (!one_cell) throw DtsError(p->pos, "\"" + p->name + "\" must hold exactly one cell");
        uint32_t v = p->value[0].cells[0];
        if (v == 0 || v == 0xFFFFFFFFu) throw DtsError(p->pos, "bad value in \"" + p->name + "\" property");
        auto [it, fresh] = of_node.emplace(node, v);
        if (!fresh) {
            if (it->second != v) throw DtsError(p->pos, "phandle and linux,phandle of one node differ");
            continue;
        }
        auto [sit, new_value] = seen.emplace(v, node);
        if (!new_value) throw DtsError(p->pos, "duplicated phandle value " + std::to_string(v));
    }
}

void strip_markers(Node& node) {
    std::erase_if(node.properties, [](const Property& p) { return p.delete_marker; });
    std::erase_if(node.children, [](const auto& c) { return c->delete_marker; });
    for (auto& c : node.children) strip_markers(*c);
}

std::unique_ptr<Node> Parser::parse() {
    if (tok_.kind != Tok::v1) throw DtsError(tok_.pos, "the source must begin with the header \"/dts-v1/;\"");
    while (tok_.kind == Tok::v1) {
        advance();
        expect(";", "';' after /dts-v1/");
        if (tok_.kind == Tok::plugin) unsupported("/plugin/ (devicetree overlays)");
    }
    std::vector<std::string> labels = take_labels();
    while (tok_.kind == Tok::memreserve) {
        advance();
        plain_number(UINT64_MAX, "a /memreserve/ address");
        plain_number(UINT64_MAX, "a /memreserve/ size");
        expect(";", "';'");
        labels = take_labels();
    }
    if (!labels.empty()) throw DtsError(tok_.pos, "the root node cannot carry a label here; use &{/} { }");
    if (!tok_.is("/")) syntax_error("'/' opening the root node");
    SourcePos root_pos = tok_.pos;
    advance();
    std::unique_ptr<Node> root = parse_node("", root_pos);
    while (tok_.kind != Tok::eof) {
        labels = take_labels();
        if (labels.size() > 1) syntax_error("a reference after the label");
        if (tok_.is("/") && labels.empty()) {
            SourcePos pos = tok_.pos;
            advance();
            merge_nodes(*root, parse_node("", pos));
        } else if (tok_.kind == Tok::label_ref || tok_.kind == Tok::path_ref) {
            Token ref = tok_;
            Node* target = find_by_ref(*root, ref.text);
            if (!target) throw DtsError(ref.pos, "label or path " + ref_text(ref.text) + " not found");
            advance();
            auto block = parse_node(target->name, ref.pos);
            for (const std::string& l : labels) add_label(block->labels, l);
            merge_nodes(*target, std::move(block));
        } else if (tok_.kind == Tok::del_node && labels.empty()) {
            advance();
            if (tok_.kind != Tok::label_ref && tok_.kind != Tok::path_ref) syntax_error("a reference");
            Node* target = find_by_ref(*root, tok_.text);
            if (!target) throw DtsError(tok_.pos, "label or path " + ref_text(tok_.text) + " not found");
            if (target == root.get()) {
                root->properties.clear();
                root->children.clear();
                root->labels.clear();
            } else {
                Node* parent = find_parent(*root, target);
                std::erase_if(parent->children, [&](const auto& c) { return c.get() == target; });
            }
            advance();
            expect(";", "';'");
        } else if (tok_.kind == Tok::omit_no_ref) {
            unsupported("/omit-if-no-ref/");
        } else {
            syntax_error(labels.empty() ? "'/', a reference or /delete-node/" : "a reference after the label");
        }
    }
    Checker(*root).run();
    strip_markers(*root);
    return root;
}

}  // namespace

const Property* Node::property(std::string_view prop_name) const {
    for (const Property& p : properties)
        if (!p.delete_marker && p.name == prop_name) return &p;
    return nullptr;
}

const Node* Node::child(std::string_view child_name) const {
    for (const auto& c : children)
        if (!c->delete_marker && c->name == child_name) return c.get();
    return nullptr;
}

const Node* find_node(const Node& root, std::string_view path) {
    const Node* n = &root;
    while (n && !path.empty()) {
        size_t slash = path.find('/');
        std::string_view head = path.substr(0, slash);
        if (!head.empty()) n = n->child(head);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return n;
}

std::unique_ptr<Node> parse_text(std::string_view text, const std::string& file_name) {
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
        throw DtsError(SourcePos{file_name, line, column}, "not UTF-8 text");
    }
    return Parser(text, file_name).parse();
}

std::unique_ptr<Node> parse_file(const std::filesystem::path& path) {
    Bytes data;
    std::string why;
    if (!try_read_file(path, data, why)) throw DtsError(path.string() + ": " + why);
    return parse_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), path.string());
}

}  // namespace qm::dts
