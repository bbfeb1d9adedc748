#pragma once
// The checks of a merged devicetree, the ones the reference compiler applies,
// as a table of small named checks. They run over the tree in document order,
// node by node; the first that fails is an Error at its source position,
// carrying the check's id. Passing them also resolves every path reference of
// a value to the path of the node it names.
#include <span>
#include <string_view>

#include "libs/formats/devicetree.h"

namespace qm::dts::detail {

// One check: its id (what an Error names) and what it judges.
struct CheckInfo {
    std::string_view id;
    std::string_view judges;
};

// Every check, in the order it runs on each node (tree-wide ones last).
std::span<const CheckInfo> tree_checks();

// Runs the checks over `root`, its delete markers still in place.
void check_tree(Node& root);

}  // namespace qm::dts::detail
