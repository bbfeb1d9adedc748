/*
 * Path and label helpers shared by the parser and MergeTree, plus lookups on a parsed Node tree.
 * Paths are split on '/', and the lookups skip delete markers, returning the first live match in
 * order.
 */
#include "libs/formats/devicetree_tree.h"

#include <algorithm>

namespace qm::dts {

namespace detail {

std::string join_path(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

// "cpu@0" gives "cpu"; a name without '@' is returned whole because find gives npos.
std::string base_name(const std::string& name) { return name.substr(0, name.find('@')); }

void add_label(std::vector<std::string>& labels, const std::string& label) {
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}

bool is_path_ref(const std::string& ref) { return !ref.empty() && ref.front() == '/'; }

// Leading slashes are skipped, so "//a//b" yields "a" and then "b". The rest of the path keeps its
// slash for the next call.
bool next_path_name(std::string_view& path, std::string_view& head) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return false;
    size_t slash = path.find('/');
    head = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    return true;
}

std::string ref_text(const std::string& ref) {
    return !ref.empty() && ref.front() == '/' ? "&{" + ref + "}" : "&" + ref;
}

}  // namespace detail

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

// Empty segments are skipped, so "/a/b", "a/b" and "a//b" all walk a then b. Names must match in
// full, unit address included, and a missing child gives null.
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

}  // namespace qm::dts
