#pragma once
// The devicetree while its blocks are merged, and the path and label helpers
// that the parser and the checks share. Blocks are merged the way the
// reference compiler merges them: a node met for the first time keeps
// everything its block lists (duplicates are reported by the checks), while a
// later block for the same node (a second root block, "&label { }" or
// "&{/path} { }") overrides properties one by one and merges children by name.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/formats/devicetree.h"

namespace qm::dts::detail {

// "/a" + "b" -> "/a/b"; "/" + "b" -> "/b".
std::string join_path(const std::string& parent, const std::string& name);
// A node name without its unit address.
std::string base_name(const std::string& name);
// Adds `label` unless it is there.
void add_label(std::vector<std::string>& labels, const std::string& label);
// "&label" or "&{/path}"; a reference text starting with '/' is a path.
bool is_path_ref(const std::string& ref);
// Splits the next name off a "/a/b" path; returns false when none is left.
bool next_path_name(std::string_view& path, std::string_view& head);
// A reference as the source writes it: "&label" or "&{/path}".
std::string ref_text(const std::string& ref);

// The tree while blocks are merged into it, with what makes every lookup and
// merge cost what the block costs rather than what the tree holds: parents,
// depths, an order of siblings, the nodes of each label and, per node, its
// live children and properties by name. A node removed by /delete-node/ is
// only marked detached until parsing ends, so no pointer kept here dangles;
// a removed property becomes a delete marker, which everything skips.
class MergeTree {
public:
    explicit MergeTree(Node& root) : root_(root) { adopt(root, nullptr, 1); }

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

}  // namespace qm::dts::detail
