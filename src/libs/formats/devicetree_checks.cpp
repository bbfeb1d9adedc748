/*
 * Runs the devicetree validity checks over a merged tree that still holds its delete markers, and
 * stops at the first broken rule with an Error tagged by that check's id. A CheckRun is built once
 * per tree and indexes labels, parents and children. walk then visits every live node depth first
 * in document order and applies the node checks table. The last entry of that table runs the
 * property checks table on each live property. The property checks record labels, rewrite each
 * path reference chunk to the path of the node it names, and gather phandle properties, which the
 * tree-wide checks examine after the walk ends.
 */
#include "libs/formats/devicetree_checks.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/formats/devicetree_tree.h"

namespace qm::dts::detail {

namespace {

// Characters allowed in node names and in property names. Only node names allow '@', and only
// property names allow '*', '#' and '?'.
constexpr std::string_view kNodeChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,._+@-";
constexpr std::string_view kPropChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,._+*#?-";

// Every failing check ends here. The Error carries the source position and is tagged with the
// check's id.
[[noreturn]] void refuse(std::string_view check, const SourcePos& pos, const std::string& problem) {
    throw Error(ErrorKind::diagnostic, pos, problem).for_check(std::string(check));
}

// What the checks of one tree share: the labels defined so far, the phandles
// met, and the indexes that make references cheap to resolve.
class CheckRun {
public:
    // The indexes are built once, before any check runs. A child carrying a delete marker, and
    // everything below it, is left out of them.
    explicit CheckRun(Node& root) : root(root) { index_tree(); }

    Node& root;
    // Filled by the phandle_collect property check during the walk, in visit order, with one
    // (node, property) pair per phandle or linux,phandle property. The tree-wide phandles check
    // reads it.
    std::vector<std::pair<const Node*, const Property*>> phandles;

    // A label names one node, one property or one place inside a value.
    struct LabelSite {
        const void* target;  // the node or property, or null for a place in a value
        int value_site;      // a place in a value: its number
        SourcePos pos;
        // Position is left out of equality, so giving the same label again to the same node or
        // property passes. Each value site gets its own number, so a label inside a value clashes
        // with any other use of its name.
        bool operator==(const LabelSite& o) const { return target == o.target && value_site == o.value_site; }
    };

    void define_label(std::string_view check, const std::string& label, const LabelSite& site) {
        // emplace keeps the first definition, so a clash is reported at the later site's position
        // and the message names the earlier one.
        auto [it, fresh] = labels_.emplace(label, site);
        if (!fresh && !(it->second == site))
            refuse(check, site.pos, "duplicate label '" + label + "' (also defined at " + to_string(it->second.pos) + ")");
    }
    // Each call hands out a new number, so no two value labels ever count as the same place.
    LabelSite value_site(const SourcePos& pos) { return LabelSite{nullptr, value_label_sites_++, pos}; }

    Node* find_by_ref(const std::string& ref) {
        // A label reference resolves to the first node carrying that label in document order. A
        // path reference is walked from the root one name at a time, and a missing name anywhere
        // along it yields null.
        if (!is_path_ref(ref)) {
            auto it = node_labels_.find(ref);
            return it == node_labels_.end() ? nullptr : it->second;
        }
        Node* n = &root;
        std::string_view path = ref, head;
        while (n && next_path_name(path, head)) {
            // A node's child index is built lazily, on the first lookup through that node, and
            // keeps the first live child of each name. Its string_view keys point into the nodes'
            // own names, so those names must not change while the run lives.
            auto [ix, fresh] = children_.try_emplace(n);
            if (fresh)
                for (auto& c : n->children)
                    if (!c->delete_marker) ix->second.emplace(c->name, c.get());
            auto it = ix->second.find(head);
            n = it == ix->second.end() ? nullptr : it->second;
        }
        return n;
    }

    const std::string& path_of(const Node* node) {
        // Memoized per node. The first call climbs parents_ up to the root, then joins the names
        // downward with join_path. The root itself gets "/".
        auto [it, fresh] = paths_.try_emplace(node);
        if (fresh) {
            std::vector<const Node*> chain;
            for (const Node* n = node; n != &root; n = parents_.at(n)) chain.push_back(n);
            std::string path = "/";
            for (auto c = chain.rbegin(); c != chain.rend(); ++c) path = join_path(path, (*c)->name);
            it->second = std::move(path);
        }
        return it->second;
    }

private:
    // For references: the first node of each label in document order, each
    // node's parent, and per node its first child of each name.
    void index_tree() {
        // Children are pushed in reverse so they pop in document order, which makes this a
        // preorder walk. Because emplace keeps the first entry, a label placed on several nodes
        // maps to the earliest one. A child with a delete marker is neither pushed nor given a
        // parent.
        std::vector<Node*> todo{&root};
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

    // labels_ maps every label defined so far to its first site. node_labels_ maps a label to its
    // first node, and parents_ maps a live node to its parent. children_ and paths_ are the lazy
    // caches of find_by_ref and path_of.
    std::map<std::string, LabelSite> labels_;
    int value_label_sites_ = 0;
    std::unordered_map<std::string, Node*> node_labels_;
    std::unordered_map<const Node*, const Node*> parents_;
    std::unordered_map<const Node*, std::unordered_map<std::string_view, Node*>> children_;
    std::unordered_map<const Node*, std::string> paths_;
};

// ---- checks of a node (`path` is the node's own) ----

struct NodeCheck {
    CheckInfo info;
    // The first argument is the check's id, used to tag any Error the check raises.
    void (*run)(std::string_view id, CheckRun&, Node&, const std::string& path);
};

void node_name_chars(std::string_view id, CheckRun& run, Node& node, const std::string&) {
    // The root's name is empty, so the root is exempt from the name rules.
    if (&node == &run.root) return;
    const std::string& n = node.name;
    if (size_t bad = n.find_first_not_of(kNodeChars); bad != std::string::npos)
        refuse(id, node.pos, std::string("bad character '") + n[bad] + "' in node name \"" + n + "\"");
}

void node_name_one_at(std::string_view id, CheckRun& run, Node& node, const std::string&) {
    if (&node == &run.root) return;
    if (std::count(node.name.begin(), node.name.end(), '@') > 1)
        refuse(id, node.pos, "multiple '@' characters in node name \"" + node.name + "\"");
}

// Any entry after a live child of the same name is a duplicate, even a
// "/delete-node/" of it in the same block: the reference compiler says so.
void duplicate_node_names(std::string_view id, CheckRun&, Node& node, const std::string& path) {
    std::set<std::string_view> live;
    for (const auto& c : node.children) {
        // The test comes before the insert, so a delete marker that follows a live child of its
        // name is refused, while one placed before the child is not. For example, "/delete-node/
        // a;" then "a {}" passes, but "a {}" then "/delete-node/ a;" fails.
        if (live.contains(c->name)) refuse(id, c->pos, "duplicate node name " + join_path(path, c->name));
        if (!c->delete_marker) live.insert(c->name);
    }
}

void duplicate_property_names(std::string_view id, CheckRun&, Node& node, const std::string& path) {
    std::set<std::string_view> live;
    for (const Property& p : node.properties) {
        // Delete markers are skipped outright, so deleting a property of the same node never
        // counts as a duplicate.
        if (p.delete_marker) continue;
        if (!live.insert(p.name).second) refuse(id, p.pos, "duplicate property name \"" + p.name + "\" in " + path);
    }
}

void node_labels(std::string_view id, CheckRun& run, Node& node, const std::string&) {
    // A node's site is the node itself, with value number 0.
    for (const std::string& l : node.labels) run.define_label(id, l, {&node, 0, node.pos});
}

// ---- checks of a property, each property in turn ----

struct PropertyCheck {
    CheckInfo info;
    void (*run)(std::string_view id, CheckRun&, Node&, Property&, const std::string& path);
};

void property_name_chars(std::string_view id, CheckRun&, Node&, Property& p, const std::string&) {
    if (size_t bad = p.name.find_first_not_of(kPropChars); bad != std::string::npos)
        refuse(id, p.pos, std::string("bad character '") + p.name[bad] + "' in property name \"" + p.name + "\"");
}

void property_labels(std::string_view id, CheckRun& run, Node&, Property& p, const std::string&) {
    // Property labels name the property itself. Each label inside the value takes a fresh value
    // site, so two value labels of the same name always clash.
    for (const std::string& l : p.labels) run.define_label(id, l, {&p, 0, p.pos});
    for (const std::string& l : p.value_labels) run.define_label(id, l, run.value_site(p.pos));
}

void path_references(std::string_view id, CheckRun& run, Node&, Property& p, const std::string&) {
    for (Chunk& c : p.value) {
        if (c.kind != Chunk::Kind::path_ref) continue;
        // Resolution uses the indexes built at construction, which leave out deleted nodes.
        Node* target = run.find_by_ref(c.text);
        if (!target) refuse(id, c.pos, "reference to non-existent node or label " + ref_text(c.text));
        // The chunk's text is overwritten in place with the target's full path. Later readers of a
        // path_ref chunk therefore see a path, not the label or path that was written.
        c.text = run.path_of(target);
    }
}

void name_property(std::string_view id, CheckRun&, Node& node, Property& p, const std::string& path) {
    if (p.name != "name") return;
    // Only a value of exactly one string chunk, equal to base_name of the node's name, passes. A
    // bare "name;" has no chunks and fails.
    const bool ok = p.value.size() == 1 && p.value[0].kind == Chunk::Kind::string &&
                    p.value[0].text == base_name(node.name);
    if (!ok) refuse(id, p.pos, "\"name\" property of " + path + " differs from the node's name");
}

void collect_phandles(std::string_view, CheckRun& run, Node& node, Property& p, const std::string&) {
    // Values are not judged here. Both property names are gathered so the tree check can compare
    // them per node.
    if (p.name == "phandle" || p.name == "linux,phandle") run.phandles.emplace_back(&node, &p);
}

constexpr std::array<PropertyCheck, 5> kPropertyChecks{{
    {{"property_name_chars", "a property name uses only the characters of property names"}, property_name_chars},
    {{"property_labels", "a label of a property or inside its value names one place"}, property_labels},
    {{"path_references", "a reference in a value names a node that exists"}, path_references},
    {{"name_property", "a \"name\" property matches its node's name"}, name_property},
    {{"phandle_collect", "the phandles are gathered for the tree-wide check"}, collect_phandles},
}};

// A driver listed as a node check. It runs all five property checks on one property before moving
// to the next, so a property's own labels are defined before its references are resolved.
void properties(std::string_view, CheckRun& run, Node& node, const std::string& path) {
    for (Property& p : node.properties) {
        if (p.delete_marker) continue;
        for (const PropertyCheck& check : kPropertyChecks) check.run(check.info.id, run, node, p, path);
    }
}

// Order matters here: "properties" comes last, so a node's name, children and labels are checked
// before any of its properties.
constexpr std::array<NodeCheck, 6> kNodeChecks{{
    {{"node_name_chars", "a node name uses only the characters of node names"}, node_name_chars},
    {{"node_name_one_at", "a node name has at most one '@'"}, node_name_one_at},
    {{"duplicate_node_names", "no two children of a node share a name"}, duplicate_node_names},
    {{"duplicate_property_names", "no two properties of a node share a name"}, duplicate_property_names},
    {{"node_labels", "a label of a node names one place"}, node_labels},
    {{"properties", "each property passes the property checks, in order"}, properties},
}};

// ---- checks of the whole tree, after every node ----

void phandles(std::string_view id, CheckRun& run) {
    std::map<uint32_t, const Node*> seen;
    std::map<const Node*, uint32_t> of_node;
    // Each gathered property must hold one 32-bit cell that is neither 0 nor 0xFFFFFFFF. The first
    // value seen on a node is kept in of_node; a second property on that node must match it and is
    // then skipped, while a value first met on another node is a duplicate. For example, node A
    // with phandle = <1> and linux,phandle = <1> passes, and a node B with phandle = <1> then
    // fails.
    for (auto [node, p] : run.phandles) {
        const bool one_cell = p->value.size() == 1 && p->value[0].kind == Chunk::Kind::cells &&
                              p->value[0].bits == 32 && p->value[0].cells.size() == 1;
        if (!one_cell) refuse(id, p->pos, "\"" + p->name + "\" must hold exactly one cell");
        const uint32_t v = p->value[0].cells[0];
        if (v == 0 || v == 0xFFFFFFFFu) refuse(id, p->pos, "bad value in \"" + p->name + "\" property");
        auto [it, fresh] = of_node.emplace(node, v);
        if (!fresh) {
            if (it->second != v) refuse(id, p->pos, "phandle and linux,phandle of one node differ");
            continue;
        }
        if (!seen.emplace(v, node).second) refuse(id, p->pos, "duplicated phandle value " + std::to_string(v));
    }
}

struct TreeCheck {
    CheckInfo info;
    void (*run)(std::string_view id, CheckRun&);
};

constexpr std::array<TreeCheck, 1> kTreeChecks{{
    {{"phandles", "each phandle is one cell, neither 0 nor all ones, and unique"}, phandles},
}};

// Depth first, in document order, without recursion; one path string is
// extended and cut back on the way.
void walk(CheckRun& run) {
    auto check_node = [&](Node& node, const std::string& path) {
        for (const NodeCheck& check : kNodeChecks) check.run(check.info.id, run, node, path);
    };
    struct Frame {
        Node* node;
        size_t next_child;
        // The length of this node's path. path is cut back to it before each child's name is
        // added.
        size_t path_size;
    };
    std::string path = "/";
    check_node(run.root, path);
    std::vector<Frame> stack{{&run.root, 0, path.size()}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        auto& children = f.node->children;
        while (f.next_child < children.size() && children[f.next_child]->delete_marker) ++f.next_child;
        if (f.next_child == children.size()) {
            stack.pop_back();
            continue;
        }
        // next_child is advanced before push_back, because push_back may reallocate the stack and
        // leave f dangling.
        Node& c = *children[f.next_child++];
        path.resize(f.path_size);
        // The root's path is "/" alone, so its children get no second slash. "/" gives "/wifi",
        // and "/wifi" cut back to its length gives "/wifi/brd_rf".
        if (path.size() > 1) path += '/';
        path += c.name;
        check_node(c, path);
        stack.push_back({&c, 0, path.size()});
    }
}

}  // namespace

std::span<const CheckInfo> tree_checks() {
    // Built once, on the first call, and kept for the rest of the program.
    static const std::vector<CheckInfo> all = [] {
        std::vector<CheckInfo> v;
        for (const NodeCheck& c : kNodeChecks)
            if (c.info.id != "properties") v.push_back(c.info);
        for (const PropertyCheck& c : kPropertyChecks) v.push_back(c.info);
        for (const TreeCheck& c : kTreeChecks) v.push_back(c.info);
        return v;
    }();
    return all;
}

void check_tree(Node& root) {
    CheckRun run(root);
    walk(run);
    // The tree-wide checks run after the walk because they need every phandle it gathered.
    for (const TreeCheck& check : kTreeChecks) check.run(check.info.id, run);
}

}  // namespace qm::dts::detail
