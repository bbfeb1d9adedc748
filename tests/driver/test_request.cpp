// The door: one request per run. Every option of the table on every flow is
// used, warned about or refused as its row says; flows combine as the
// precedence says; usage problems come one message per option.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/run_exit.h"
#include "driver/settings.h"
#include "support/test_support.h"

using namespace qm;

namespace {

// Result of passing one command line through parsing and request building: either the request or
// the usage lines of the refusal.
struct Outcome {
    bool refused = false;
    std::string problems;  // the usage lines, when refused
    Request request;
};

// Runs parsing and make_request back to back as a run does; a refusal must carry status 2, so an
// argument that reached help or another exit status fails here. Unlike parse in the options tests,
// nothing is captured.
Outcome door(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"qmpost"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    Outcome o;
    try {
        o.request = make_request(parse_command_line(static_cast<int>(argv.size()), argv.data()));
    } catch (const RunExit& e) {
        o.refused = true;
        o.problems = e.diagnostic();
        EXPECT_EQ(e.status(), 2);
    }
    return o;
}

// Matches whole lines only, so a warning must be exactly the expected text, not merely contain it.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// A command line that selects the flow and that the door accepts.
const std::map<Flow, std::vector<std::string>>& flow_lines() {
    // Built once on first use; std::map orders the flows by enum value, which the pair test relies
    // on. The release-note and info lines carry no --chipname, so the walk's chip swap leaves them
    // alone.
    static const std::map<Flow, std::vector<std::string>> lines = {
        {Flow::release_note, {"--releasenote"}},
        {Flow::whole_flash_check, {"--chipname", "qm510", "--checkpartition", "whole.bin"}},
        {Flow::efuse_file, {"--chipname", "qm510", "--dump_data", "true", "--edatafile_in", "e.bin"}},
        {Flow::user_data, {"--chipname", "qm510", "--datafile", "d.bin"}},
        {Flow::image, {"--chipname", "qm510", "--imgfile", "app.bin"}},
        {Flow::mkflash, {"--chipname", "qm510", "--imgfile", "app.bin", "--ptfile", "p.toml", "--mkflash", "f.bin"}},
        {Flow::verify, {"--chipname", "qm510", "--verify", "app.bin"}},
        {Flow::info, {"--info", "app.bin"}},
        {Flow::digest_out,
         {"--chipname", "qm510", "--imgfile", "app.bin", "--digest_out", "d.out", "--publickey", "k.pub"}},
    };
    return lines;
}

// The options that pick the flow; their combinations have a test of their own.
bool selects_a_flow(std::string_view name) {
    // These options choose the flow or end the run, so adding one to another flow's line would
    // change what is being checked.
    for (std::string_view s : {"releasenote", "checkpartition", "dump_data", "add_pincode", "datafile", "mkflash",
                               "verify", "info", "digest_out", "help", "version"})
        if (name == s) return true;
    return false;
}

// A value the option takes, and the companions it needs where it acts, so
// that what the walk sees is the option's own use.
std::vector<std::string> option_with_value(const OptionSummary& o, Flow flow) {
    const std::string name = "--" + std::string(o.name);
    // Values that pass each option's own check, for example "2" for --eflash_pdelay, which accepts
    // 0 to 3, and "never" for --color, one of auto, always and never.
    static const std::map<std::string_view, std::string> values = {
        {"chipname", "qm510"}, {"pkhash_slot", "1"},  {"pkhash_slot_revoke", "0,2"}, {"eflash_pdelay", "2"}, {"format", "json"},
        {"color", "never"},    {"edbg_mode", "pswd"},         {"eisp_mode", "close"}, {"ehbn_jump", "false"},
        {"appkeys", "shared"}, {"flashpart", "media=m.bin"},  {"flashsize", "0x400000"},
        {"iv", "000102030405060708090a0b00000000"},           {"key", "000102030405060708090a0b0c0d0e0f"},
        {"xtsmode", "1"},      {"report", "r.json"},          {"outdir", "out"},
        {"trust_pkhash", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}};
    std::vector<std::string> args;
    if (o.metavar.empty()) {
        args = {name};
    } else if (auto v = values.find(o.name); v != values.end()) {
        args = {name, v->second};
    } else if (!option_choices(o.name).empty()) {
        args = {name, option_choices(o.name).front()};
    } else {
        args = {name, "x"};
    }
    auto add = [&](std::initializer_list<const char*> more) { args.insert(args.end(), more.begin(), more.end()); };
    // On --verify, --key and --iv must come together and --xtsmode needs both, as the
    // usage-problem test shows for a lone --key.
    if (flow == Flow::verify) {
        if (o.name == "key") add({"--iv", "000102030405060708090a0b00000000"});
        if (o.name == "iv" || o.name == "xtsmode") add({"--key", "000102030405060708090a0b0c0d0e0f"});
        if (o.name == "xtsmode") add({"--iv", "000102030405060708090a0b00000000"});
    }
    // On these three flows --pincode is refused without --trust_efuse.
    if ((flow == Flow::verify || flow == Flow::whole_flash_check || flow == Flow::mkflash) && o.name == "pincode")
        add({"--trust_efuse", "e.bin"});
    // The external signature, its public key and the key's hash are refused unless all three are
    // given, so each brings the other two.
    if (o.name == "imgfile_sign") add({"--publickey_sign", "eA==", "--publickey_hash_sign", "eA=="});
    if (o.name == "publickey_sign") add({"--imgfile_sign", "eA==", "--publickey_hash_sign", "eA=="});
    if (o.name == "publickey_hash_sign") add({"--imgfile_sign", "eA==", "--publickey_sign", "eA=="});
    return args;
}

}  // namespace

// For every option that does not select a flow, on every flow's accepted line, the door's answer
// must match option_use: used or ignored gives the same flow and no warnings, warned gives exactly
// one "[Warning]" line, and refused gives the error line naming the option and the flow's label.
TEST(Door, EveryOptionOnEveryFlowIsUsedWarnedOrRefusedAsItsRowSays) {
    size_t walked = 0;
    for (const OptionSummary& o : option_summaries()) {
        if (selects_a_flow(o.name)) continue;
        for (const auto& [flow, base] : flow_lines()) {
            std::vector<std::string> args = base;
            // The key hash placement options act on one chip each.
            static const std::map<std::string_view, std::string> chip_of = {
                {"pkhash_slot", "qm530"}, {"pkhash_slot_revoke", "qm530"}, {"pkh192", "qm520"},
                {"pkh_to_flash_otp", "qm520"}};
            // The option's chip replaces the line's chip only when the line begins with --chipname
            // and a value, so the release-note and info lines are left as they are.
            if (auto c = chip_of.find(o.name); c != chip_of.end() && args.size() > 1 && args[0] == "--chipname")
                args[1] = c->second;
            const std::vector<std::string> option = option_with_value(o, flow);
            // An option the flow's own line gives already is walked as given there.
            if (std::find(args.begin(), args.end(), option.front()) == args.end())
                args.insert(args.end(), option.begin(), option.end());
            std::string shown;
            for (const std::string& a : args) shown += a + " ";
            SCOPED_TRACE(shown);
            const Outcome got = door(args);
            // flow_label gives the name the message uses, such as "--info" or "the image flow".
            const std::string not_used = fmt::format("--{} is not used by {}", o.name, flow_label(flow));
            switch (option_use(o, flow)) {
                case OptionUse::used:
                case OptionUse::ignored:
                    EXPECT_FALSE(got.refused) << got.problems;
                    if (!got.refused) {
                        EXPECT_EQ(got.request.flow, flow);
                        // The streamed text is built only when the check fails, and then warnings
                        // has at least one element to print.
                        EXPECT_TRUE(got.request.warnings.empty()) << got.request.warnings.front();
                    }
                    break;
                case OptionUse::warned:
                    ASSERT_FALSE(got.refused) << got.problems;
                    EXPECT_TRUE(has(got.request.warnings, "[Warning] " + not_used));
                    EXPECT_EQ(got.request.warnings.size(), 1u);
                    break;
                case OptionUse::refused:
                    ASSERT_TRUE(got.refused);
                    EXPECT_NE(got.problems.find("qmpost: error: " + not_used), std::string::npos) << got.problems;
                    break;
            }
            ++walked;
        }
    }
    // With nine flows, more than 400 walked pairs means at least 45 options reached the inner
    // loop.
    EXPECT_GT(walked, 400u);  // every row was reached, not skipped by a slip above
}

// What the table must say for the cases that went wrong before: an option
// left out that would have shipped or passed something other than asked.
TEST(Door, SecurityAndAddedOptionsAreRefusedWhereUnused) {
    // Pins single rows of option_use for chosen option and flow pairs, independently of the walk
    // above.
    struct Case {
        std::string_view option;
        Flow flow;
        OptionUse use;
    };
    const Case cases[] = {
        {"publickey", Flow::verify, OptionUse::refused},        {"trust_publickey", Flow::image, OptionUse::refused},
        {"trust_publickey", Flow::whole_flash_check, OptionUse::used},
        {"trust_pkhash", Flow::image, OptionUse::refused},      {"trust_efuse", Flow::whole_flash_check, OptionUse::used},
        {"key", Flow::digest_out, OptionUse::used},             {"edata", Flow::digest_out, OptionUse::refused},
        {"key", Flow::whole_flash_check, OptionUse::refused},   {"pincode", Flow::image, OptionUse::refused},
        {"imgfile_sign", Flow::digest_out, OptionUse::refused}, {"imgfile", Flow::info, OptionUse::refused},
        {"format", Flow::image, OptionUse::refused},            {"format", Flow::whole_flash_check, OptionUse::used},
        {"dump_data", Flow::image, OptionUse::warned},          {"ptfile", Flow::user_data, OptionUse::warned},
        {"ptfile", Flow::digest_out, OptionUse::refused},    {"key", Flow::release_note, OptionUse::ignored},
        {"format", Flow::release_note, OptionUse::refused},     {"secp384r1", Flow::user_data, OptionUse::refused},
        {"outdir", Flow::image, OptionUse::refused},            {"report", Flow::efuse_file, OptionUse::used},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " on " + std::string(flow_label(c.flow)));
        const OptionSummary* o = find_option_summary(c.option);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(option_use(*o, c.flow), c.use);
    }
}

// Among the original flows, --checkpartition beats --dump_data, which beats --datafile, which
// beats --imgfile. An added flow named together with another is refused with one line naming both,
// and an option the added flow does not use is refused by name. For refused cases flow is unused,
// and the whole diagnostic must equal the expected lines joined by newlines.
TEST(Door, FlowsKeepTheirPrecedenceAndAddedFlowsRunAlone) {
    struct Case {
        std::vector<std::string> args;
        Flow flow;                      // when accepted
        std::vector<std::string> lines;  // the usage problems, when refused
    };
    const Case cases[] = {
        {{"--chipname", "qm510", "--checkpartition", "w.bin", "--dump_data", "true", "--datafile", "d.bin"},
         Flow::whole_flash_check,
         {}},
        {{"--chipname", "qm510", "--dump_data", "true", "--datafile", "d.bin"}, Flow::efuse_file, {}},
        {{"--chipname", "qm510", "--datafile", "d.bin", "--imgfile", "a.bin"}, Flow::user_data, {}},
        {{"--chipname", "qm510", "--dump_data", "false", "--imgfile", "a.bin"}, Flow::image, {}},
        {{"--chipname", "qm510", "--verify", "a.bin", "--info", "a.bin"},
         Flow::verify,
         {"qmpost: error: --verify and --info cannot be combined: one flow per run"}},
        {{"--chipname", "qm510", "--imgfile", "a.bin", "--info", "x.bin"},
         Flow::info,
         {"qmpost: error: --imgfile is not used by --info"}},
        {{"--chipname", "qm510", "--imgfile", "a.bin", "--ptfile", "p", "--mkflash", "f", "--checkpartition", "w"},
         Flow::mkflash,
         {"qmpost: error: --mkflash and --checkpartition cannot be combined: one flow per run"}},
        {{"--releasenote", "--digest_out", "d", "--imgfile", "a", "--publickey", "k", "--chipname", "qm510"},
         Flow::digest_out,
         {"qmpost: error: --digest_out and --releasenote cannot be combined: one flow per run"}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Outcome got = door(c.args);
        if (c.lines.empty()) {
            ASSERT_FALSE(got.refused) << got.problems;
            EXPECT_EQ(got.request.flow, c.flow);
            continue;
        }
        ASSERT_TRUE(got.refused);
        std::string expected;
        for (const std::string& l : c.lines) expected += (expected.empty() ? "" : "\n") + l;
        EXPECT_EQ(got.problems, expected);
    }
}

// Every two flows on one command line: the original ones keep their
// precedence (the earlier runs, the other's options are warned about or left
// to it), a flow added beside them is refused naming both.
TEST(Door, EveryPairOfFlowsRunsThePrecedenceOrIsRefusedNamingBoth) {
    // The image flow has no selector of its own here, so eight flows give 8·7/2 = 28 unordered
    // pairs.
    const std::map<Flow, std::string> selector = {
        {Flow::release_note, "--releasenote"}, {Flow::whole_flash_check, "--checkpartition"},
        {Flow::efuse_file, "--dump_data"},     {Flow::user_data, "--datafile"},
        {Flow::mkflash, "--mkflash"},          {Flow::verify, "--verify"},
        {Flow::info, "--info"},                {Flow::digest_out, "--digest_out"}};
    size_t pairs = 0;
    for (const auto& [first, first_option] : selector)
        for (const auto& [second, second_option] : selector) {
            // Skips each flow paired with itself and the reversed pairs, so first always has the
            // lower enum value.
            if (static_cast<unsigned>(first) >= static_cast<unsigned>(second)) continue;
            std::vector<std::string> args = flow_lines().at(first);
            const std::vector<std::string>& more = flow_lines().at(second);
            args.insert(args.end(), more.begin(), more.end());
            std::string shown;
            for (const std::string& a : args) shown += a + " ";
            SCOPED_TRACE(shown);
            const Outcome got = door(args);
            ++pairs;
            // When both flows are original the lower-valued one must run, which makes the enum
            // order of the original flows their precedence.
            if (is_original_flow(first) && is_original_flow(second)) {
                ASSERT_FALSE(got.refused) << got.problems;
                EXPECT_EQ(got.request.flow, first);
                continue;
            }
            ASSERT_TRUE(got.refused);
            const size_t line = got.problems.find("cannot be combined: one flow per run");
            ASSERT_NE(line, std::string::npos) << got.problems;
            // rfind returns npos when no newline precedes the phrase, and npos + 1 wraps to 0, so
            // the first line is taken from its start.
            const std::string said = got.problems.substr(got.problems.rfind('\n', line) + 1, line);
            EXPECT_NE(said.find(first_option), std::string::npos) << said;
            EXPECT_NE(said.find(second_option), std::string::npos) << said;
        }
    EXPECT_EQ(pairs, 28u);
}

// Every problem is reported at once, one line each: the flow's "not used" line comes first, then
// each bad value in command-line order, then the missing signature companions.
TEST(Door, UsageProblemsComeOneLinePerOption) {
    const Outcome got = door({"--chipname", "qm510", "--imgfile", "a.bin", "--ermsb", "yes", "--eflash_pdelay", "7",
                              "--color", "pink", "--format", "xml", "--imgfile_sign", "eA=="});
    ASSERT_TRUE(got.refused);
    EXPECT_EQ(got.problems,
              "qmpost: error: --format is not used by the image flow\n"
              "qmpost: error: argument --ermsb: invalid value 'yes' (acts on: true; leaves it unchanged: false, 0, no, "
              "off)\n"
              "qmpost: error: argument --eflash_pdelay: invalid value '7' (0, 1, 2 or 3)\n"
              "qmpost: error: argument --color: invalid choice: 'pink' (choose from 'auto', 'always', 'never')\n"
              "qmpost: error: argument --format: invalid choice: 'xml' (choose from 'text', 'json')\n"
              "qmpost: error: --imgfile_sign, --publickey_sign and --publickey_hash_sign go together (the external "
              "signature, its public key and the key's hash)");

    // The missing images, the missing partition description and the bad --flashpart value are
    // reported together rather than stopping at the first.
    const Outcome mkflash = door({"--chipname", "qm510", "--mkflash", "f.bin", "--flashpart", "media"});
    ASSERT_TRUE(mkflash.refused);
    EXPECT_EQ(mkflash.problems,
              "qmpost: error: --mkflash needs the images of a run (--imgfile)\n"
              "qmpost: error: --mkflash needs a partition description (--ptfile or a board directory)\n"
              "qmpost: error: argument --flashpart: 'media' is not NAME=PATH");

    const Outcome verify = door({"--verify", "a.bin", "--key", "00112233445566778899aabbccddeeff", "--pincode", "1"});
    ASSERT_TRUE(verify.refused);
    EXPECT_EQ(verify.problems,
              "qmpost: error: --key goes with --iv on --verify (the image is decrypted with both)\n"
              "qmpost: error: --pincode is not used by --verify without --trust_efuse");
}

// A repeated original option keeps its last value, as build scripts that
// append to a fixed line expect; a security option given the same value
// twice is one request.
TEST(Door, RepeatedOriginalOptionsKeepTheLastValue) {
    const Outcome got = door({"--chipname", "qm510", "--imgfile", "a.bin", "--imgfile", "b.bin", "--key",
                              "00112233445566778899aabbccddeeff", "--key", "00112233445566778899aabbccddeeff", "--iv",
                              "000102030405060708090a0b00000000"});
    ASSERT_FALSE(got.refused) << got.problems;
    // std::get throws if the settings hold any other alternative, which fails the test.
    const auto& board = std::get<BoardRunRequest>(got.request.settings);
    EXPECT_EQ(board.board.images, "b.bin");
    EXPECT_EQ(board.image.encryption.key_source, "00112233445566778899aabbccddeeff");
}

// The diagnostic names only the text before '=', so a value such as a key written with '=' is
// never echoed; a close name is suggested on a second line, and "--zzzzzz" gets no suggestion.
TEST(Door, UnknownOptionsNameTheOptionNeverItsValueAndSuggestTheNearest) {
    struct Case {
        std::string written;
        std::string expected;
    };
    const Case cases[] = {
        {"--kye=00112233445566778899aabbccddeeff",
         "qmpost: error: unrecognized argument: --kye\ndid you mean --key?"},
        {"--privkey=keys/app.pem", "qmpost: error: unrecognized argument: --privkey\ndid you mean --privatekey?"},
        {"--pubkey", "qmpost: error: unrecognized argument: --pubkey\ndid you mean --publickey?"},
        {"--chpname", "qmpost: error: unrecognized argument: --chpname\ndid you mean --chipname?"},
        {"--zzzzzz", "qmpost: error: unrecognized argument: --zzzzzz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const Outcome got = door({c.written});
        ASSERT_TRUE(got.refused);
        EXPECT_EQ(got.problems, c.expected);
    }
}

// --privatekey alone marks the request as holding secrets; outputs are listed report first, then
// the flash image, and the inputs hold the key, the partition file and the path after '=' in
// --flashpart, while the --imgfile path does not appear among them.
TEST(Door, SecretsMarkTheRunAndTheOutputsAndInputsAreKnown) {
    const Outcome got = door({"--chipname", "qm510", "--imgfile", "a.bin", "--privatekey", "k.pem", "--report",
                              "r.json", "--ptfile", "p.toml", "--mkflash", "f.bin", "--flashpart", "media=m.bin"});
    ASSERT_FALSE(got.refused) << got.problems;
    EXPECT_TRUE(got.request.holds_secrets);
    ASSERT_EQ(got.request.outputs.size(), 2u);
    EXPECT_EQ(got.request.outputs[0].role, "the report (--report)");
    EXPECT_EQ(got.request.outputs[1].role, "the whole-flash image (--mkflash)");
    std::vector<std::string> inputs;
    for (const FileRole& f : got.request.inputs) inputs.push_back(f.path);
    EXPECT_EQ(inputs, (std::vector<std::string>{"k.pem", "p.toml", "m.bin"}));
    EXPECT_FALSE(door({"--chipname", "qm510", "--imgfile", "a.bin"}).request.holds_secrets);
}

// README's table of the flows and their options is the option table's: each
// row names the options its flow uses (besides those every flow takes and the
// flow's own selector) and whether the flow has a --format json document.
TEST(Door, ReadmeTableOfFlowsIsTheOptionTables) {
    // The README is found from the source directory, not the working directory.
    std::ifstream readme(qmtest::source_dir() / "README.md");
    ASSERT_TRUE(readme) << "README.md";
    std::map<std::string, std::vector<std::string>> rows;  // flow label -> cells
    for (std::string line; std::getline(readme, line);) {
        // Only lines beginning "| " are read as table rows.
        if (line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> cells;
        // Cells end at each " |" and have their leading spaces removed, so "| `x` | a | `--y` |
        // yes |" gives "`x`", "a", "`--y`" and "yes"; only four-cell rows are kept, keyed by their
        // first cell.
        for (size_t at = 1; at < line.size();) {
            const size_t bar = line.find(" |", at);
            if (bar == std::string::npos) break;
            std::string cell = line.substr(at, bar - at);
            cell.erase(0, cell.find_first_not_of(' '));
            cells.push_back(cell);
            at = bar + 2;
        }
        if (cells.size() == 4) rows[cells[0]] = cells;
    }
    // Every flow takes these; the table says so once, above it.
    auto every_flow = [](const OptionSummary& o) {
        for (Flow f : kAllFlows)
            if (!flow_in(o.flows, f)) return false;
        return true;
    };
    // Collects each "--" followed by lowercase letters, digits and underscores, so "`--imgfile`
    // `--key`" gives {"--imgfile", "--key"}; backticks and spaces end a name.
    auto tokens = [](const std::string& cell) {
        std::set<std::string> out;
        for (size_t at = cell.find("--"); at != std::string::npos; at = cell.find("--", at + 2)) {
            size_t end = at + 2;
            while (end < cell.size() && (std::islower(static_cast<unsigned char>(cell[end])) ||
                                         std::isdigit(static_cast<unsigned char>(cell[end])) || cell[end] == '_'))
                ++end;
            out.insert(cell.substr(at, end - at));
        }
        return out;
    };
    for (Flow flow : kAllFlows) {
        const std::string label = "`" + std::string(flow_label(flow)) + "`";
        SCOPED_TRACE(label);
        const auto row = rows.find(label);
        ASSERT_NE(row, rows.end()) << "README.md has no row for " << label;
        // A label such as "--verify" yields its own selector, while "the image flow" yields none.
        const std::set<std::string> selectors = tokens(std::string(flow_label(flow)));
        std::set<std::string> expected;
        std::string cell;
        for (const OptionSummary& o : option_summaries()) {
            const std::string name = "--" + std::string(o.name);
            // The expected cell is every option the flow uses, minus those of every flow and the
            // flow's own selector.
            if (every_flow(o) || selectors.count(name) || option_use(o, flow) != OptionUse::used) continue;
            expected.insert(name);
            cell += (cell.empty() ? "`" : " `") + name + "`";
        }
        std::set<std::string> written = tokens(row->second[2]);
        // "the image flow's": the options of that row too.
        if (row->second[2].find("the image flow's") != std::string::npos) {
            const auto image = rows.find("`" + std::string(flow_label(Flow::image)) + "`");
            ASSERT_NE(image, rows.end());
            const std::set<std::string> more = tokens(image->second[2]);
            written.insert(more.begin(), more.end());
        }
        EXPECT_EQ(written, expected) << "the cell as the option table has it: " << cell;
        // The fourth column says "yes" exactly when the flow has a --format json document kind.
        EXPECT_EQ(row->second[3] == "yes", !json_document_kind(flow).empty()) << row->second[3];
    }
}
