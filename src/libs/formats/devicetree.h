#pragma once
// Devicetree source (version 1) reader: lexer, parser, node merging and the
// validity checks the reference compiler applies, so that a board's ".dts"
// file is judged here the way the rest of its toolchain judges it.
//
// Beyond the reference compiler, three rules keep the values simple for the
// RF parameter encoder and apply anywhere in a source: a cell is a plain
// number in 0..2^32-1 (no expression, character literal or reference), a
// property holds at most one group of cells, and every byte-string token is
// exactly two hex digits.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/bytes.h"
#include "libs/core/error.h"

namespace qm::dts {

using qm::SourcePos;

// One comma-separated piece of a property value.
struct Chunk {
    enum class Kind { cells, string, bytes, path_ref };
    Kind kind = Kind::cells;
    std::vector<uint32_t> cells;  // cells
    int bits = 32;                // cells: element width from /bits/
    std::string text;             // string (escapes decoded); path_ref: the reference, then the node's path
    Bytes bytes;                  // bytes
    SourcePos pos;
};

struct Property {
    std::string name;
    bool has_value = false;  // false for a bare "name;"
    std::vector<Chunk> value;
    std::vector<std::string> labels;
    std::vector<std::string> value_labels;  // labels placed inside the value
    SourcePos pos;
    bool delete_marker = false;  // parse-time only: "/delete-property/ name;"
};

struct Node {
    std::string name;  // with unit address; empty for the root
    std::vector<Property> properties;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::string> labels;
    SourcePos pos;
    bool delete_marker = false;  // parse-time only: "/delete-node/ name;"

    const Property* property(std::string_view prop_name) const;
    const Node* child(std::string_view child_name) const;
};

// Reads, parses and checks a whole source file; /include/ files are found
// relative to the file that includes them. Returns the merged root node.
// A source that is not valid devicetree source is an Error at its position
// ("<file>:<line>:<column>: <problem>").
std::unique_ptr<Node> parse_file(const std::filesystem::path& path);

// Same for text in memory; `file_name` names it in messages and its directory
// is where /include/ files are looked up.
std::unique_ptr<Node> parse_text(std::string_view text, const std::string& file_name);

// The node at `path` below `root` ("wifi/brd_rf"), or null.
const Node* find_node(const Node& root, std::string_view path);

// Position of the first byte that breaks UTF-8, or npos when `text` is valid.
size_t find_invalid_utf8(std::string_view text);

}  // namespace qm::dts
