// Parser and tree building for devicetree source. Blocks are merged the way
// the reference compiler merges them: a node met for the first time keeps
// everything its block lists (duplicates are reported by the checks), while a
// later block for the same node (a second root block, "&label { }" or
// "&{/path} { }") overrides properties one by one and merges children by name.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "libs/core/file_io.h"
#include "libs/formats/devicetree.h"
#include "libs/formats/devicetree_lexer.h"

namespace qm::dts {

namespace {

using detail::Lexer;
using detail::Tok;
using detail::Token;

constexpr uint64_t kMaxCell = 0xFFFFFFFFu;
// Deeper nesting is refused (the reference compiler gives up a little later).
// The limit holds for the merged tree: a "&label { }" block counts from the
// depth of the node it extends, so the node destructors and the parser's own
// recursion, the only recursive code left, stay within the stack.
constexpr int kMaxNodeDepth = 2000;

std::string join_path(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string base_name(const std::string& name) { return name.substr(0, name.find('@')); }

void add_label(std::vector<std::string>& labels, const std::string& label) {
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}

// "&label" or "&{/path}"; a reference text starting with '/' is a path.
bool is_path_ref(const std::string& ref) { return !ref.empty() && ref.front() == '/'; }

// Splits the next name off a "/a/b" path; returns false when none is left.
bool next_path_name(std::string_view& path, std::string_view& head) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return false;
    size_t slash = path.find('/');
    head = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    return true;
}

// The tree while blocks are merged into it, with what makes every lookup and
// merge cost what the block costs rather than what the tree holds: parents,
// depths, an order of siblings, the nodes of each label and, per node, its
// live children and properties by name. A node removed by /delete-node/ is
// only marked detached until parsing ends, so no pointer kept here dangles;
// a removed property becomes a delete marker, which everything skips.
class Tree {
public:
    explicit Tree(Node& root) : root_(root) { adopt(root, nullptr, 1); }

    int depth(const Node& n) const { return meta_.at(&n).depth; }

    Node* find(const std::string& ref) {
        if (!is_path_ref(ref)) return find_label(ref);
        Node* n = &root_;
        std::string_view path = ref, head;
        while (n && next_path_name(path, head)) n = live_child(index(*n), std::string(head));
        return n;
    }

    void merge(Node& target, std::unique_ptr<Node> block) {
        std::vector<std::pair<Node*, std::unique_ptr<Node>>> work;
        work.emplace_back(&target, std::move(block));
        while (!work.empty()) {
            auto [old_node, new_node] = std::move(work.back());
            work.pop_back();
            merge_one(*old_node, *new_node, work);
        }
    }

    // "/delete-node/ &ref;"
    void remove(Node& target) {
        if (&target != &root_) {
            detach(target);
            return;
        }
        for (const std::string& l : root_.labels) labels_[l].valid = false;
        root_.labels.clear();
        for (Property& p : root_.properties) p.delete_marker = true;
        for (auto& c : root_.children) detach(*c);
        if (auto it = index_.find(&root_); it != index_.end()) it->second = Index{};
    }

    // Drops the detached nodes; call once, when parsing is done.
    void prune() {
        std::vector<Node*> todo{&root_};
        while (!todo.empty()) {
            Node* n = todo.back();
            todo.pop_back();
            std::erase_if(n->children, [&](const auto& c) { return meta_.at(c.get()).detached; });
            for (auto& c : n->children) todo.push_back(c.get());
        }
    }

private:
    struct Meta {
        Node* parent = nullptr;
        int depth = 1;
        uint64_t order = 0;  // increases along the children of one node
        bool detached = false;
    };
    struct Index {
        std::unordered_map<std::string, std::deque<Node*>> children;       // live ones, in order
        std::unordered_map<std::string, std::deque<size_t>> properties;     // positions of live ones, in order
    };
    // Every node that was given the label; `first` is the live one that
    // comes first in document order (the one a full walk would find).
    struct LabelNodes {
        std::vector<Node*> nodes;
        Node* first = nullptr;
        bool valid = true;
    };

    void adopt(Node& top, Node* parent, int depth) {
        std::vector<std::tuple<Node*, Node*, int>> todo{{&top, parent, depth}};
        while (!todo.empty()) {
            auto [n, p, d] = todo.back();
            todo.pop_back();
            meta_[n] = Meta{p, d, next_order_++, false};
            for (const std::string& l : n->labels) note_label(l, *n);
            // Pushed in reverse so that children are numbered in order.
            for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.emplace_back(it->get(), n, d + 1);
        }
    }

    void note_label(const std::string& label, Node& n) {
        LabelNodes& ln = labels_[label];
        ln.nodes.push_back(&n);
        if (ln.valid && (!ln.first || before(&n, ln.first))) ln.first = &n;
    }

    Node* find_label(const std::string& label) {
        auto it = labels_.find(label);
        if (it == labels_.end()) return nullptr;
        LabelNodes& ln = it->second;
        if (!ln.valid) {
            std::erase_if(ln.nodes, [&](Node* n) {
                return meta_.at(n).detached || std::find(n->labels.begin(), n->labels.end(), label) == n->labels.end();
            });
            ln.first = nullptr;
            for (Node* n : ln.nodes)
                if (!ln.first || before(n, ln.first)) ln.first = n;
            ln.valid = true;
        }
        return ln.first;
    }

    // Whether `a` comes before `b` in document order; both are attached.
    bool before(const Node* a, const Node* b) const {
        if (a == b) return false;
        const Meta* ma = &meta_.at(a);
        const Meta* mb = &meta_.at(b);
        while (ma->depth > mb->depth) {
            a = ma->parent;
            if (a == b) return false;  // b holds a
            ma = &meta_.at(a);
        }
        while (mb->depth > ma->depth) {
            b = mb->parent;
            if (b == a) return true;  // a holds b
            mb = &meta_.at(b);
        }
        while (ma->parent != mb->parent) {
            a = ma->parent;
            b = mb->parent;
            ma = &meta_.at(a);
            mb = &meta_.at(b);
        }
        return ma->order < mb->order;
    }

    void detach(Node& top) {
        std::vector<Node*> todo{&top};
        while (!todo.empty()) {
            Node* n = todo.back();
            todo.pop_back();
            Meta& m = meta_.at(n);
            if (m.detached) continue;
            m.detached = true;
            for (const std::string& l : n->labels) labels_[l].valid = false;
            for (auto& c : n->children) todo.push_back(c.get());
        }
    }

    Index& index(Node& n) {
        auto [it, fresh] = index_.try_emplace(&n);
        if (fresh) {
            for (auto& c : n.children)
                if (!c->delete_marker && !meta_.at(c.get()).detached) it->second.children[c->name].push_back(c.get());
            for (size_t i = 0; i < n.properties.size(); ++i)
                if (!n.properties[i].delete_marker) it->second.properties[n.properties[i].name].push_back(i);
        }
        return it->second;
    }

    Node* live_child(Index& ix, const std::string& name) {
        auto it = ix.children.find(name);
        if (it == ix.children.end()) return nullptr;
        while (!it->second.empty() && meta_.at(it->second.front()).detached) it->second.pop_front();
        return it->second.empty() ? nullptr : it->second.front();
    }

    // A later block for a node: properties are overridden one by one and
    // children merged by name; what is new is appended.
    void merge_one(Node& old_node, Node& new_node, std::vector<std::pair<Node*, std::unique_ptr<Node>>>& work) {
        for (const std::string& l : new_node.labels)
            if (std::find(old_node.labels.begin(), old_node.labels.end(), l) == old_node.labels.end()) {
                old_node.labels.push_back(l);
                note_label(l, old_node);
            }
        Index& ix = index(old_node);
        for (Property& p : new_node.properties) {
            std::deque<size_t>& same = ix.properties[p.name];
            if (p.delete_marker) {
                if (!same.empty()) {
                    old_node.properties[same.front()].delete_marker = true;
                    same.pop_front();
                }
                continue;
            }
            if (same.empty()) {
                same.push_back(old_node.properties.size());
                old_node.properties.push_back(std::move(p));
                continue;
            }
            Property& q = old_node.properties[same.front()];
            for (const std::string& l : p.labels) add_label(q.labels, l);
            q.has_value = p.has_value;
            q.value = std::move(p.value);
            q.value_labels = std::move(p.value_labels);
            q.pos = p.pos;
        }
        for (auto& c : new_node.children) {
            Node* old_child = live_child(ix, c->name);
            if (c->delete_marker) {
                if (old_child) detach(*old_child);
                continue;
            }
            if (old_child) {
                work.emplace_back(old_child, std::move(c));
                continue;
            }
            Node* raw = c.get();
            old_node.children.push_back(std::move(c));
            adopt(*raw, &old_node, depth(old_node) + 1);
            ix.children[raw->name].push_back(raw);
        }
    }

    Node& root_;
    std::unordered_map<const Node*, Meta> meta_;
    std::unordered_map<const Node*, Index> index_;
    std::unordered_map<std::string, LabelNodes> labels_;
    uint64_t next_order_ = 0;
};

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
        fail_at(tok_.pos, "syntax error: expected " + expected + ", found " + detail::describe(tok_));
    }
    [[noreturn]] void unsupported(const std::string& what) const {
        fail_at(tok_.pos, what + " is not supported");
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
            fail_at(tok_.pos, "value " + (tok_.included ? "" : tok_.text + " ") + "out of range for " + what);
        uint64_t v = tok_.number;
        advance();
        return v;
    }
    if (tok_.kind == Tok::char_literal || tok_.kind == Tok::label_ref || tok_.kind == Tok::path_ref ||
        tok_.is("(") || tok_.is("-") || tok_.is("~") || tok_.is("!"))
        fail_at(tok_.pos, what + " must be a plain number" +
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
            fail_at(tok_.pos, "byte string token " + (tok_.included ? "" : "'" + tok_.text + "' ") +
                                         "is not a hex number from 00 to FF");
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
        fail_at(pos, "nodes nested more than " + std::to_string(kMaxNodeDepth) + " levels deep");
    auto node = std::make_unique<Node>();
    node->name = std::move(name);
    node->pos = pos;
    expect("{", "'{'");
    bool seen_child = false;
    auto property_allowed = [&](const SourcePos& at) {
        if (seen_child) fail_at(at, "properties must precede subnodes");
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
        index_tree();
        walk();
        check_phandles();
    }

private:
    // A label names one node, one property or one place inside a value.
    struct LabelSite {
        const void* target;  // the node or property, or null for a place in a value
        int value_site;      // a place in a value: its number
        SourcePos pos;
        bool operator==(const LabelSite& o) const { return target == o.target && value_site == o.value_site; }
    };

    void define_label(const std::string& label, const LabelSite& site) {
        auto [it, fresh] = labels_.emplace(label, site);
        if (!fresh && !(it->second == site))
            fail_at(site.pos, "duplicate label '" + label + "' (also defined at " + it->second.pos.file +
                                         ":" + std::to_string(it->second.pos.line) + ":" +
                                         std::to_string(it->second.pos.column) + ")");
    }

    void index_tree();
    Node* find_by_ref(const std::string& ref);
    const std::string& path_of(const Node* node);
    void walk();
    void check_node(Node& node, const std::string& path);
    void check_phandles();

    Node& root_;
    std::map<std::string, LabelSite> labels_;
    std::vector<std::pair<const Node*, const Property*>> phandles_;
    int value_label_sites_ = 0;
    // For references: the first node of each label in document order, each
    // node's parent, and per node its first child of each name.
    std::unordered_map<std::string, Node*> node_labels_;
    std::unordered_map<const Node*, const Node*> parents_;
    std::unordered_map<const Node*, std::unordered_map<std::string_view, Node*>> children_;
    std::unordered_map<const Node*, std::string> paths_;
};

void Checker::index_tree() {
    std::vector<Node*> todo{&root_};
    while (!todo.empty()) {
        Node* n = todo.back();
        todo.pop_back();
        for (const std::string& l : n->labels) node_labels_.emplace(l, n);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
            if ((*it)->delete_marker) continue;
            parents_[it->get()] = n;
            todo.push_back(it->get());
        }
    }
}

Node* Checker::find_by_ref(const std::string& ref) {
    if (!is_path_ref(ref)) {
        auto it = node_labels_.find(ref);
        return it == node_labels_.end() ? nullptr : it->second;
    }
    Node* n = &root_;
    std::string_view path = ref, head;
    while (n && next_path_name(path, head)) {
        auto [ix, fresh] = children_.try_emplace(n);
        if (fresh)
            for (auto& c : n->children)
                if (!c->delete_marker) ix->second.emplace(c->name, c.get());
        auto it = ix->second.find(head);
        n = it == ix->second.end() ? nullptr : it->second;
    }
    return n;
}

const std::string& Checker::path_of(const Node* node) {
    auto [it, fresh] = paths_.try_emplace(node);
    if (fresh) {
        std::vector<const Node*> chain;
        for (const Node* n = node; n != &root_; n = parents_.at(n)) chain.push_back(n);
        std::string path = "/";
        for (auto c = chain.rbegin(); c != chain.rend(); ++c) path = join_path(path, (*c)->name);
        it->second = std::move(path);
    }
    return it->second;
}

// Depth first, in document order, without recursion; one path string is
// extended and cut back on the way.
void Checker::walk() {
    static constexpr std::string_view kNodeChars =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,._+@-";
    struct Frame {
        Node* node;
        size_t next_child;
        size_t path_size;
    };
    std::string path = "/";
    check_node(root_, path);
    std::vector<Frame> stack{{&root_, 0, path.size()}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        auto& children = f.node->children;
        while (f.next_child < children.size() && children[f.next_child]->delete_marker) ++f.next_child;
        if (f.next_child == children.size()) {
            stack.pop_back();
            continue;
        }
        Node& c = *children[f.next_child++];
        path.resize(f.path_size);
        const std::string& n = c.name;
        if (size_t bad = n.find_first_not_of(kNodeChars); bad != std::string::npos)
            fail_at(c.pos, std::string("bad character '") + n[bad] + "' in node name \"" + n + "\"");
        if (std::count(n.begin(), n.end(), '@') > 1)
            fail_at(c.pos, "multiple '@' characters in node name \"" + n + "\"");
        if (path.size() > 1) path += '/';
        path += n;
        check_node(c, path);
        stack.push_back({&c, 0, path.size()});
    }
}

void Checker::check_node(Node& node, const std::string& path) {
    static constexpr std::string_view kPropChars =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,._+*#?-";
    // Any entry after a live child of the same name is a duplicate, even a
    // "/delete-node/" of it in the same block: the reference compiler says so.
    std::set<std::string_view> live_names;
    for (const auto& c : node.children) {
        if (live_names.contains(c->name))
            fail_at(c->pos, "duplicate node name " + join_path(path, c->name));
        if (!c->delete_marker) live_names.insert(c->name);
    }
    live_names.clear();
    for (const Property& p : node.properties) {
        if (p.delete_marker) continue;
        if (!live_names.insert(p.name).second)
            fail_at(p.pos, "duplicate property name \"" + p.name + "\" in " + path);
    }
    for (const std::string& l : node.labels) define_label(l, LabelSite{&node, 0, node.pos});
    for (Property& p : node.properties) {
        if (p.delete_marker) continue;
        if (size_t bad = p.name.find_first_not_of(kPropChars); bad != std::string::npos)
            fail_at(p.pos, std::string("bad character '") + p.name[bad] + "' in property name \"" + p.name +
                                      "\"");
        for (const std::string& l : p.labels) define_label(l, LabelSite{&p, 0, p.pos});
        for (const std::string& l : p.value_labels) define_label(l, LabelSite{nullptr, value_label_sites_++, p.pos});
        for (Chunk& c : p.value) {
            if (c.kind != Chunk::Kind::path_ref) continue;
            Node* target = find_by_ref(c.text);
            if (!target) fail_at(c.pos, "reference to non-existent node or label " + ref_text(c.text));
            c.text = path_of(target);
        }
        if (p.name == "name") {
            bool ok = p.value.size() == 1 && p.value[0].kind == Chunk::Kind::string &&
                      p.value[0].text == base_name(node.name);
            if (!ok) fail_at(p.pos, "\"name\" property of " + path + " differs from the node's name");
        }
        if (p.name == "phandle" || p.name == "linux,phandle") phandles_.emplace_back(&node, &p);
    }
}

void Checker::check_phandles() {
    std::map<uint32_t, const Node*> seen;
    std::map<const Node*, uint32_t> of_node;
    for (auto [node, p] : phandles_) {
        bool one_cell = p->value.size() == 1 && p->value[0].kind == Chunk::Kind::cells && p->value[0].bits == 32 &&
                        p->value[0].cells.size() == 1;
        if (!one_cell) fail_at(p->pos, "\"" + p->name + "\" must hold exactly one cell");
        uint32_t v = p->value[0].cells[0];
        if (v == 0 || v == 0xFFFFFFFFu) fail_at(p->pos, "bad value in \"" + p->name + "\" property");
        auto [it, fresh] = of_node.emplace(node, v);
        if (!fresh) {
            if (it->second != v) fail_at(p->pos, "phandle and linux,phandle of one node differ");
            continue;
        }
        auto [sit, new_value] = seen.emplace(v, node);
        if (!new_value) fail_at(p->pos, "duplicated phandle value " + std::to_string(v));
    }
}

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
    if (tok_.kind != Tok::v1) fail_at(tok_.pos, "the source must begin with the header \"/dts-v1/;\"");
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
    if (!labels.empty()) fail_at(tok_.pos, "the root node cannot carry a label here; use &{/} { }");
    if (!tok_.is("/")) syntax_error("'/' opening the root node");
    SourcePos root_pos = tok_.pos;
    advance();
    std::unique_ptr<Node> root = parse_node("", root_pos);
    Tree tree(*root);
    while (tok_.kind != Tok::eof) {
        labels = take_labels();
        if (labels.size() > 1) syntax_error("a reference after the label");
        if (tok_.is("/") && labels.empty()) {
            SourcePos pos = tok_.pos;
            advance();
            depth_ = 0;
            tree.merge(*root, parse_node("", pos));
        } else if (tok_.kind == Tok::label_ref || tok_.kind == Tok::path_ref) {
            Token ref = tok_;
            Node* target = tree.find(ref.text);
            if (!target) fail_at(ref.pos, "label or path " + ref_text(ref.text) + " not found");
            advance();
            depth_ = tree.depth(*target) - 1;  // the block's nodes sit as deep as the ones they extend
            auto block = parse_node(target->name, ref.pos);
            for (const std::string& l : labels) add_label(block->labels, l);
            tree.merge(*target, std::move(block));
        } else if (tok_.kind == Tok::del_node && labels.empty()) {
            advance();
            if (tok_.kind != Tok::label_ref && tok_.kind != Tok::path_ref) syntax_error("a reference");
            Node* target = tree.find(tok_.text);
            if (!target) fail_at(tok_.pos, "label or path " + ref_text(tok_.text) + " not found");
            tree.remove(*target);
            advance();
            expect(";", "';'");
        } else if (tok_.kind == Tok::omit_no_ref) {
            unsupported("/omit-if-no-ref/");
        } else {
            syntax_error(labels.empty() ? "'/', a reference or /delete-node/" : "a reference after the label");
        }
    }
    tree.prune();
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
        fail_at(SourcePos{file_name, line, column}, "not UTF-8 text");
    }
    return Parser(text, file_name).parse();
}

std::unique_ptr<Node> parse_file(const std::filesystem::path& path) {
    Bytes data;
    std::string why;
    if (!try_read_file(path, data, why)) fail(path.string() + ": " + why);
    return parse_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), path.string());
}

}  // namespace qm::dts
