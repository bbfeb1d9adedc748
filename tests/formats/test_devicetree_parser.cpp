// The devicetree source parser: values, node merging and deletion, includes,
// and errors that point at file, line and column.
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include "libs/formats/devicetree.h"
#include "libs/formats/devicetree_checks.h"
#include "support/test_support.h"

namespace {

using qm::dts::Chunk;
using qm::Error;
using qm::dts::Node;
using qmtest::TempDir;
namespace fs = std::filesystem;

// Every source is parsed as board.dts, which is the file name the expected error positions begin
// with.
std::unique_ptr<Node> parse(const std::string& text) { return qm::dts::parse_text(text, "board.dts"); }

// The error text of a source that must be rejected ("" when it parses).
std::string error_of(const std::string& text) {
    // An empty result means the source parsed, so EXPECT_EQ(error_of(...), "") asserts that it was
    // accepted.
    try {
        parse(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// Throws std::runtime_error rather than using a gtest assertion so it can return a reference. An
// unexpected layout then fails the test as an uncaught exception.
const Chunk& only_chunk(const Node& root, const std::string& node, const std::string& prop) {
    const Node* n = qm::dts::find_node(root, node);
    if (!n) throw std::runtime_error("no node " + node);
    const auto* p = n->property(prop);
    if (!p || p->value.size() != 1) throw std::runtime_error("no single-piece property " + prop);
    return p->value[0];
}

TEST(DtsParser, CellsInEveryBaseStringsAndBytes) {
    auto root = parse(R"(/dts-v1/;
/ {
    n {
        cells = <10 0x1F 0X1f 017 0 4294967295 7U 8UL 9ULL>;
        narrow = /bits/ 8 <1 255>;
        str = "a\"b\\c\x41\101\t";
        bytes = [00 7f FF aB];
        bare;
        empty = <>;
    };
};
)");
    // 0x1F and 0X1f are both 31, 017 is octal 15, 4294967295 is the largest 32-bit cell, and the
    // U, UL and ULL suffixes are accepted and dropped.
    const Chunk& cells = only_chunk(*root, "n", "cells");
    EXPECT_EQ(cells.kind, Chunk::Kind::cells);
    EXPECT_EQ(cells.cells, (std::vector<uint32_t>{10, 31, 31, 15, 0, 0xFFFFFFFFu, 7, 8, 9}));
    EXPECT_EQ(only_chunk(*root, "n", "narrow").cells, (std::vector<uint32_t>{1, 255}));
    EXPECT_EQ(only_chunk(*root, "n", "narrow").bits, 8);
    // \x41 and \101 both give 'A', so the text ends "AA" followed by a tab.
    EXPECT_EQ(only_chunk(*root, "n", "str").text, "a\"b\\cAA\t");
    EXPECT_EQ(only_chunk(*root, "n", "bytes").bytes, (qm::Bytes{0x00, 0x7F, 0xFF, 0xAB}));
    const Node* n = qm::dts::find_node(*root, "n");
    // A bare property has no value at all. empty = <> does have a value: one cells chunk holding
    // no cells.
    EXPECT_FALSE(n->property("bare")->has_value);
    EXPECT_TRUE(only_chunk(*root, "n", "empty").cells.empty());
}

// The "# 1" line marker and the labels inside the value (v:, w:, x:, y:) add nothing to the cells.
// The comma splits the value into two chunks, cells and a string.
TEST(DtsParser, CommentsLabelsAndLineMarkersDoNotDisturbValues) {
    auto root = parse("/dts-v1/; /* header */\n"
                      "# 1 \"generated.dts\"\n"
                      "/ { // root\n"
                      "  l1: l2: node@1 { p = v: <1 /* two */ 2 w: 3> x:, \"s\" y:; };\n"
                      "};\n");
    const Node* n = qm::dts::find_node(*root, "node@1");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->labels, (std::vector<std::string>{"l1", "l2"}));
    const auto* p = n->property("p");
    ASSERT_EQ(p->value.size(), 2u);
    EXPECT_EQ(p->value[0].cells, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(p->value[1].text, "s");
}

// The blocks apply in source order. The second root block overrides a and adds c, &rf deletes, the
// &{path} block adds the label extra, and &extra refers back through rf.
TEST(DtsParser, LaterBlocksMergeIntoTheTree) {
    auto root = parse(R"(/dts-v1/;
/ {
    wifi {
        rf: brd_rf {
            a = <1>;
            b = <2>;
            gone = <3>;
            old { };
        };
    };
};
/ { wifi { brd_rf { a = <10>; c = <4>; }; }; };
&rf { /delete-property/ gone; /delete-node/ old; new { }; };
extra: &{/wifi/brd_rf} { d = "x"; };
&extra { e = &rf; };
)");
    const Node* n = qm::dts::find_node(*root, "wifi/brd_rf");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->property("a")->value[0].cells[0], 10u);
    EXPECT_EQ(n->property("b")->value[0].cells[0], 2u);
    EXPECT_EQ(n->property("c")->value[0].cells[0], 4u);
    EXPECT_EQ(n->property("gone"), nullptr);
    EXPECT_EQ(n->child("old"), nullptr);
    EXPECT_NE(n->child("new"), nullptr);
    EXPECT_EQ(n->property("d")->value[0].text, "x");
    // A reference outside cells stands for the node's path.
    EXPECT_EQ(n->property("e")->value[0].text, "/wifi/brd_rf");
    // Labels gather on the node in the order they were given.
    EXPECT_EQ(n->labels, (std::vector<std::string>{"rf", "extra"}));
}

TEST(DtsParser, DeleteNodeByReferenceRemovesItsLabels) {
    // Deleting a node by its label also frees the label, so l can be given to c without a
    // duplicate label error.
    auto root = parse("/dts-v1/; / { l: a { }; b { }; }; /delete-node/ &l; / { l: c { }; };");
    EXPECT_EQ(qm::dts::find_node(*root, "a"), nullptr);
    EXPECT_NE(qm::dts::find_node(*root, "c"), nullptr);
}

// radio.dtsi includes "more.dtsi", which is found in sub/ next to it and not next to board.dts.
TEST(DtsParser, IncludesAreReadRelativeToTheIncludingFile) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    qmtest::write_text(dir / "sub" / "radio.dtsi", "/ { wifi { x = <7>; }; };\n/include/ \"more.dtsi\"\n");
    qmtest::write_text(dir / "sub" / "more.dtsi", "/ { wifi { y = <8>; }; };\n");
    qmtest::write_text(dir / "board.dts", "/dts-v1/;\n/ { };\n/include/ \"sub/radio.dtsi\"\n");
    auto root = qm::dts::parse_file(dir / "board.dts");
    const Node* wifi = qm::dts::find_node(*root, "wifi");
    ASSERT_NE(wifi, nullptr);
    EXPECT_EQ(wifi->property("x")->value[0].cells[0], 7u);
    EXPECT_EQ(wifi->property("y")->value[0].cells[0], 8u);
}

TEST(DtsParser, ErrorsNameFileLineAndColumn) {
    struct Case {
        std::string source;
        std::string expected;  // start of the message
    };
    // Columns count from 1. In "/ { a = <08>; };" column 10 is the '0' of 08. The duplicate label
    // is reported at the node b (column 18) and refers back to the node a at column 8, not to the
    // labels themselves.
    const Case cases[] = {
        {"/ { };", "board.dts:1:1: the source must begin with the header"},
        {"/dts-v1/;\n/ {\n  a = <1>\n};", "board.dts:4:1: syntax error: expected ',' or ';', found '}'"},
        {"/dts-v1/;\n/ { a = <08>; };", "board.dts:2:10: bad integer literal '08'"},
        {"/dts-v1/;\n/ { a = <0b101>; };", "board.dts:2:11: syntax error"},
        {"/dts-v1/;\n/ { a = <0x100000000>; };", "board.dts:2:10: value 0x100000000 out of range"},
        {"/dts-v1/;\n/ { n { }; a = <1>; };", "board.dts:2:12: properties must precede subnodes"},
        {"/dts-v1/;\n/ { x: a { }; x: b { }; };", "board.dts:2:18: duplicate label 'x' (also defined at board.dts:2:8)"},
        {"/dts-v1/;\n/ { a { }; a { }; };", "board.dts:2:12: duplicate node name /a"},
        {"/dts-v1/;\n/ { p = <1>; p = <2>; };", "board.dts:2:14: duplicate property name \"p\" in /"},
        {"/dts-v1/;\n/ { p = <&nope>; };", "board.dts:2:10: a 32-bit cell must be a plain number"},
        {"/dts-v1/;\n/ { p = &nope; };", "board.dts:2:9: reference to non-existent node or label &nope"},
        {"/dts-v1/;\n/ { };\n&{/missing} { };", "board.dts:3:1: label or path &{/missing} not found"},
        {"/dts-v1/;\n/ { p = \"abc; };", "board.dts:2:9: string is never closed"},
        {"/dts-v1/;\n/ { }; /* open", "board.dts:2:8: comment is never closed"},
        {"/dts-v1/;\n/ { }; // no newline", "board.dts:2:8: a // comment at the end of the file must end with a newline"},
        {"/dts-v1/;\n/ { a*b { }; };", "board.dts:2:5: bad character '*' in node name \"a*b\""},
        {"/dts-v1/;\n/ { a@1@2 { }; };", "board.dts:2:5: multiple '@' characters in node name"},
        {"/dts-v1/;\n/ { p@1 = <1>; };", "board.dts:2:5: bad character '@' in property name"},
        {"/dts-v1/;\n/ { \xC3\xA9 { }; };", "board.dts:2:5: syntax error"},
        {"/dts-v1/;\n/ { p = \"\xFF\"; };", "board.dts:2:10: not UTF-8 text"},
        {"/dts-v1/;\n/ { p = /incbin/(\"x\"); };", "board.dts:2:9: /incbin/ is not supported"},
    };
    for (const Case& c : cases) {
        std::string err = error_of(c.source);
        // Only the start of each message is compared, so text after the expected part is allowed.
        EXPECT_EQ(err.substr(0, c.expected.size()), c.expected) << "source:\n" << c.source << "\ngot: " << err;
    }
}

// Each refusal of the checks names its check; the ids are those of the table.
TEST(DtsParser, CheckFailuresNameTheirCheck) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dts-v1/;\n/ { a*b { }; };", "node_name_chars"},
        {"/dts-v1/;\n/ { a@1@2 { }; };", "node_name_one_at"},
        {"/dts-v1/;\n/ { a { }; a { }; };", "duplicate_node_names"},
        {"/dts-v1/;\n/ { p = <1>; p = <2>; };", "duplicate_property_names"},
        {"/dts-v1/;\n/ { x: a { }; x: b { }; };", "node_labels"},
        {"/dts-v1/;\n/ { p@1 = <1>; };", "property_name_chars"},
        {"/dts-v1/;\n/ { x: a { }; b { x: p = <1>; }; };", "property_labels"},
        {"/dts-v1/;\n/ { p = &nope; };", "path_references"},
        {"/dts-v1/;\n/ { a { name = \"b\"; }; };", "name_property"},
        {"/dts-v1/;\n/ { a { phandle = <1>; }; b { phandle = <1>; }; };", "phandles"},
    };
    // The check ids in the table must be unique, and every id the cases expect must appear in it.
    std::set<std::string> ids;
    for (const auto& c : qm::dts::detail::tree_checks()) EXPECT_TRUE(ids.insert(std::string(c.id)).second) << c.id;
    for (const auto& [source, id] : cases) {
        EXPECT_TRUE(ids.contains(id)) << id;
        try {
            parse(source);
            ADD_FAILURE() << "accepted: " << source;
        } catch (const Error& e) {
            // The error carries the id of the check that refused the source, not only its text.
            EXPECT_EQ(e.check_id(), id) << source << "\n" << e.what();
        }
    }
    // A syntax error is the parser's, not a check's.
    try {
        parse("/dts-v1/;\n/ { a = <1> };");
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        // An error raised by the parser itself carries an empty check id.
        EXPECT_EQ(e.check_id(), "");
    }
}

// 1999 levels under the root is accepted. 100000 levels must end with the depth message, not with
// the parser exhausting its stack.
TEST(DtsParser, DeepNestingIsRefusedNotACrash) {
    auto nested = [](int levels) {
        std::string s = "/dts-v1/;\n/ {";
        for (int i = 0; i < levels; ++i) s += " a {";
        for (int i = 0; i < levels; ++i) s += " };";
        return s + " };\n";
    };
    EXPECT_EQ(error_of(nested(1999)), "");
    EXPECT_NE(error_of(nested(100000)).find("nodes nested more than 2000 levels deep"), std::string::npos);
}

TEST(DtsParser, ErrorsInIncludedFilesNameThatFile) {
    TempDir dir;
    qmtest::write_text(dir / "radio.dtsi", "/ {\n  wifi { x = <1>, <2>; };\n};\n");
    qmtest::write_text(dir / "board.dts", "/dts-v1/;\n/include/ \"radio.dtsi\"\n");
    try {
        qm::dts::parse_file(dir / "board.dts");
        FAIL() << "accepted";
    } catch (const Error& e) {
        // Column 19 of "  wifi { x = <1>, <2>; };" is the second '<', where the second group of
        // cells begins.
        EXPECT_EQ(std::string(e.what()),
                  (dir / "radio.dtsi").string() + ":2:19: property \"x\" holds more than one group of cells");
        // The position travels with the error, for a caller that points at it.
        ASSERT_TRUE(e.position().has_value());
        EXPECT_EQ(e.position()->file, (dir / "radio.dtsi").string());
        EXPECT_EQ(e.position()->line, 2);
        EXPECT_EQ(e.position()->column, 19);
        EXPECT_EQ(e.kind(), qm::ErrorKind::diagnostic);
    }
    // A file that includes itself ends on the nesting limit, not in endless recursion.
    qmtest::write_text(dir / "loop.dtsi", "/ { };\n/include/ \"loop.dtsi\"\n");
    qmtest::write_text(dir / "loop.dts", "/dts-v1/;\n/include/ \"loop.dtsi\"\n");
    try {
        qm::dts::parse_file(dir / "loop.dts");
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("includes nested too deeply"), std::string::npos) << e.what();
    }
    try {
        qm::dts::parse_file(dir / "missing.dts");
        FAIL() << "accepted";
    } catch (const Error& e) {
        // The message is the path followed by the system's text for a missing file.
        EXPECT_EQ(std::string(e.what()), (dir / "missing.dts").string() + ": cannot read: No such file or directory");
    }
}

}  // namespace

namespace {

// Builds `levels` nested nodes named a, with inner placed inside the deepest one; chain(2, "x") is
// " a { a {x }; };".
std::string chain(int levels, const std::string& inner = "") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += " a {";
    s += inner;
    for (int i = 0; i < levels; ++i) s += " };";
    return s;
}

}  // namespace

TEST(DtsParser, DepthLimitHoldsForTheMergedTree) {
    // A label 1000 levels down, extended by blocks: each block counts from there.
    const std::string base = "/dts-v1/;\n/ {" + chain(999, " l: b { };") + " };\n";
    // 999 more levels under l reach depth 1999, which is still accepted. 1000 more reach 2000,
    // which the third line must refuse.
    EXPECT_EQ(error_of(base + "&l {" + chain(999) + " };\n"), "");
    // A later root block counts from the root again.
    EXPECT_EQ(error_of(base + "&l { };\n/ {" + chain(1500) + " };\n"), "");
    std::string err = error_of(base + "&l {" + chain(1000) + " };\n");
    EXPECT_NE(err.find("board.dts:3:"), std::string::npos) << err;
    EXPECT_NE(err.find("nodes nested more than 2000 levels deep"), std::string::npos) << err;
    // Twenty blocks each just inside the old per-block limit, one below the other.
    std::string stacked = "/dts-v1/;\n/ { l0: b { }; };\n";
    // l0 is at depth 1, and each block puts the next label 1991 levels further down: l1 at 1992.
    // The block under l1 therefore passes 2000 at once.
    for (int i = 0; i < 20; ++i)
        stacked += "&l" + std::to_string(i) + " {" + chain(1990, " l" + std::to_string(i + 1) + ": b { };") + " };\n";
    EXPECT_NE(error_of(stacked).find("nodes nested more than 2000 levels deep"), std::string::npos);
}

TEST(DtsParser, IncludesAreBoundedAndOnlyRegularFilesAreRead) {
    TempDir dir;
    auto include_error = [&](const std::string& top) {
        qmtest::write_text(dir / "top.dts", top);
        try {
            qm::dts::parse_file(dir / "top.dts");
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    // 29 files each including the next one twice: 2^29 includes.
    for (int i = 0; i < 29; ++i) {
        std::string next = "/include/ \"f" + std::to_string(i + 1) + ".dtsi\"\n";
        qmtest::write_text(dir / ("f" + std::to_string(i) + ".dtsi"), "/ { };\n" + next + next);
    }
    qmtest::write_text(dir / "f29.dtsi", "/ { };\n");
    std::string err = include_error("/dts-v1/;\n/include/ \"f0.dtsi\"\n");
    EXPECT_NE(err.find("at most 1000 files in all"), std::string::npos) << err;

    // The same 1 MiB file over and over passes the byte limit first.
    qmtest::write_text(dir / "big.dtsi", "/ { };\n/*" + std::string(1 << 20, ' ') + "*/\n");
    std::string many = "/dts-v1/;\n";
    for (int i = 0; i < 20; ++i) many += "/include/ \"big.dtsi\"\n";
    err = include_error(many);
    EXPECT_NE(err.find("cannot include \"big.dtsi\": a source and its includes may hold at most 16 MiB in all"),
              std::string::npos)
        << err;

    // A FIFO is refused without being opened (opening it would wait for a writer); so is a directory.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    err = include_error("/dts-v1/;\n/include/ \"fifo\"\n");
    EXPECT_NE(err.find("cannot open include file \"fifo\": not a regular file"), std::string::npos) << err;
    // /dev/null is a character device, so it is refused like the FIFO.
    err = include_error("/dts-v1/;\n/include/ \"/dev/null\"\n");
    EXPECT_NE(err.find("cannot open include file \"/dev/null\": not a regular file"), std::string::npos) << err;
    fs::create_directories(dir / "d");
    // A directory gets the system's "Is a directory" text.
    EXPECT_NE(include_error("/dts-v1/;\n/include/ \"d\"\n").find("Is a directory"), std::string::npos);

    // A file that is no devicetree source: the error never quotes it.
    for (const char* secret : {"Zq8secret:x:0:0\n", "  7Zq8secret\n", "Zq8 = <09Zq>;\n"}) {
        qmtest::write_text(dir / "secret", secret);
        for (const char* top : {"/dts-v1/;\n/include/ \"secret\"\n", "/dts-v1/;\n/ { p = /include/ \"secret\" };\n",
                                       "/dts-v1/;\n/ { n { /include/ \"secret\" }; };\n"}) {
            err = include_error(top);
            EXPECT_NE(err, "(accepted)");
            EXPECT_EQ(err.find("Zq"), std::string::npos) << err;
        }
    }
}

TEST(DtsParser, ReferencesAndMergesFindTheNodeAFullWalkWouldFind) {
    struct Case {
        std::string source;
        std::string node;      // where property "p" is looked up
        std::string expected;  // its string value, or "" when it must be absent
    };
    // While a and b both carry l, &l applies to whichever comes first in document order. z/b lies
    // before a even though it was added later. Once a is deleted, only a block that comes after
    // the deletion reaches b.
    const Case cases[] = {
        // A label given twice for a while: the first node in document order wins,
        // also when the other one was added later but sits earlier.
        {"/ { z { }; l: a { }; }; / { z { l: b { }; }; }; &l { p = \"x\"; }; /delete-node/ &{/a};", "z/b", "x"},
        {"/ { l: a { }; }; / { l: b { }; }; &l { p = \"x\"; }; /delete-node/ &{/a};", "b", ""},
        {"/ { l: a { }; }; / { l: b { }; }; /delete-node/ &{/a}; &l { p = \"x\"; };", "b", "x"},
        // A property removed and given again, overridden, then a child deleted and remade.
        {"/ { l: a { p = \"1\"; q; }; }; &l { /delete-property/ p; }; &l { p = \"2\"; }; &l { p = \"3\"; };", "a", "3"},
        {"/ { a { c { p = \"1\"; }; }; }; &{/a} { /delete-node/ c; c { }; }; / { a { c { p = \"2\"; }; }; };", "a/c", "2"},
        // After the root is deleted its labels and children are gone.
        {"/ { l: a { p = \"1\"; }; }; /delete-node/ &{/}; / { l: a { }; }; &l { r; };", "a", ""},
        // References in values resolve to paths, through labels and paths alike.
        {"/ { p = &l, &{/a/b}; a { l: b { }; }; };", "", "/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        std::unique_ptr<Node> root;
        // Every source gets the header prepended here, so the cases can leave it out.
        ASSERT_NO_THROW(root = parse("/dts-v1/;\n" + c.source));
        const Node* n = qm::dts::find_node(*root, c.node);
        ASSERT_NE(n, nullptr);
        const qm::dts::Property* p = n->property("p");
        if (c.expected.empty()) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        // Every chunk is checked, so in the last case both &l and &{/a/b} must resolve to "/a/b".
        for (const Chunk& ch : p->value) EXPECT_EQ(ch.text, c.expected);
    }
}

TEST(DtsParser, ManyReferencesAndMergedBlocksStayCorrect) {
    // Thousands of labels, references and blocks: every one lands where it should.
    const int n = 3000;
    std::string s = "/dts-v1/;\n/ {\n";
    // Each r_i refers to a label defined further down, so every reference here is a forward one.
    for (int i = 0; i < n; ++i) s += "r" + std::to_string(i) + " = &l" + std::to_string(n - 1 - i) + ";\n";
    for (int i = 0; i < n; ++i) s += "l" + std::to_string(i) + ": n" + std::to_string(i) + " { v = <1>; };\n";
    s += "};\n";
    for (int i = 0; i < n; ++i) s += "&l" + std::to_string(i) + " { v = <" + std::to_string(i + 2) + ">; };\n";
    auto root = parse(s);
    // The check samples i = 0, 499, ... 2994, seven nodes spread across the whole range.
    for (int i = 0; i < n; i += 499) {
        EXPECT_EQ(root->property("r" + std::to_string(i))->value[0].text, "/n" + std::to_string(n - 1 - i));
        const Node* node = root->child("n" + std::to_string(i));
        ASSERT_NE(node, nullptr);
        // Each &l block replaces v rather than adding a second property, so every node keeps
        // exactly one property with the value i + 2.
        ASSERT_EQ(node->properties.size(), 1u);
        EXPECT_EQ(node->properties[0].value[0].cells[0], static_cast<uint32_t>(i + 2));
    }
}
