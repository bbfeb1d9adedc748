// The command line: value forms, prefixes, repeats, the special options and
// the usage errors with status 2.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/run_exit.h"

using namespace qm;

namespace {

// Result of one parse: status stays -1 when parse_command_line returns normally, and otherwise
// takes the status and diagnostic of the RunExit it threw, in which case opts keeps its
// default-constructed value.
struct Parsed {
    int status = -1;  // -1: parsed without ending the run
    std::string diagnostic;
    Options opts;
};

// Runs parse_command_line on the given arguments as a real run would see them and turns a thrown
// RunExit into data, so each test can check help (status 0) and usage errors (status 2) without
// the process ending.
Parsed parse(std::initializer_list<const char*> args) {
    // argv[0] is the program name and argc counts it, so parse({"--iv", ""}) passes argc 3; the
    // diagnostics prefix "qmpost: error: " and the usage line both use this name.
    std::vector<const char*> argv{"qmpost"};
    argv.insert(argv.end(), args.begin(), args.end());
    Parsed p;
    // Both streams are captured before the call so help or error text printed by the parser stays
    // out of the test log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Only RunExit is caught; any other exception escapes and fails the test that called parse.
    try {
        p.opts = parse_command_line(static_cast<int>(argv.size()), argv.data());
    } catch (const RunExit& e) {
        p.status = e.status();
        p.diagnostic = e.diagnostic();
    }
    // The captured text is read back and discarded on both paths, which ends each capture before
    // the next parse starts one.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

// Each case parses one command line and reads one member through a pointer to member, so a single
// table covers every spelling of an option's value.
TEST(CommandLine, ValueForms) {
    struct Case {
        std::initializer_list<const char*> args;
        // Pointer to an OptText member of Options; the cases compare it both with strings and with
        // std::nullopt, the latter for an option the line leaves unset.
        OptText Options::*field;
        OptText expect;
    };
    // Traced case: "--chipname=a --chi c" first sets chipname to "a", then the prefix "--chi"
    // resolves to chipname and sets "c", so the last occurrence wins whatever spelling it uses;
    // "--imgfile a.bin" leaves imgfile_sign unset because the exact name wins over the longer
    // option it also begins.
    const Case cases[] = {
        {{"--chipname", "qm510"}, &Options::chipname, "qm510"},
        {{"--chipname=qm510"}, &Options::chipname, "qm510"},
        {{"--chip", "qm520"}, &Options::chipname, "qm520"},              // unambiguous prefix
        {{"--chip=QM518"}, &Options::chipname, "QM518"},                 // prefix with '='
        {{"--chipname", "a", "--chipname", "b"}, &Options::chipname, "b"},  // later wins
        {{"--chipname=a", "--chi", "c"}, &Options::chipname, "c"},
        {{"--iv", ""}, &Options::iv, ""},                                 // empty value kept as given
        {{"--edata=0x10,00=01"}, &Options::edata, "0x10,00=01"},           // only the first '=' splits
        {{"--key", "0011"}, &Options::key, "0011"},
        {{"--keyoffset", "0x20"}, &Options::key, std::nullopt},           // exact name beats prefix
        {{"--keyoffset", "0x20"}, &Options::keyoffset, "0x20"},
        {{"--imgfile", "a.bin"}, &Options::imgfile_sign, std::nullopt},
        {{"--publickey", "p.pem"}, &Options::publickey, "p.pem"},
        {{"--publickey_h", "aGFzaA=="}, &Options::publickey_hash_sign, "aGFzaA=="},
        {{"--edatafile_in", "-"}, &Options::edatafile_in, "-"},           // a lone dash is a value
        {{"--keyoffset", "-16"}, &Options::keyoffset, "-16"},             // so is a negative number
    };
    for (const auto& c : cases) {
        std::string shown;
        // Each argument is followed by a space, so an empty value still shows in the trace:
        // {"--iv", ""} appears as "--iv  " with two spaces.
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        Parsed p = parse(c.args);
        // ASSERT prints the diagnostic of an unexpected usage error and stops at the first failing
        // case, before the member is read from an Options that was never filled.
        ASSERT_EQ(p.status, -1) << p.diagnostic;
        // .* applies the case's member pointer to the parsed Options.
        EXPECT_EQ(p.opts.*c.field, c.expect);
    }
}

// --releasenote is a flag that defaults to false and also answers to a prefix; --pkhash_slot
// parses to an integer, and --pkhash_slot_revoke parses to a list that stays empty when the option
// is absent.
TEST(CommandLine, SpecialOptions) {
    EXPECT_FALSE(parse({}).opts.releasenote);
    EXPECT_TRUE(parse({"--releasenote"}).opts.releasenote);
    EXPECT_TRUE(parse({"--release"}).opts.releasenote);

    Parsed slot = parse({"--pkhash_slot", "3"});
    ASSERT_EQ(slot.status, -1);
    EXPECT_EQ(slot.opts.pkhash_slot, 3);
    EXPECT_FALSE(slot.opts.pkhash_slot_revoke.has_value());

    // The revoke list accepts a space after a comma and a negative entry, so "0, 2,-1" gives {0,
    // 2, -1}, while --pkhash_slot refuses -1 (see the usage errors below); slot 0 is accepted.
    Parsed revoke = parse({"--pkhash_slot_revoke=0, 2,-1", "--pkhash_slot=0"});
    ASSERT_EQ(revoke.status, -1);
    EXPECT_EQ(revoke.opts.pkhash_slot, 0);
    EXPECT_EQ(revoke.opts.pkhash_slot_revoke, (std::vector<long long>{0, 2, -1}));
    // A single number without commas is a one-element list.
    EXPECT_EQ(parse({"--pkhash_slot_revoke", "1"}).opts.pkhash_slot_revoke, (std::vector<long long>{1}));
}

// Help ends the run with status 0 and no diagnostic, whether it is spelled short, long or as a
// prefix, and also after other options have already been read.
TEST(CommandLine, HelpEndsWithStatus0) {
    // The first element is spelled out as initializer_list<const char*> so that the braced lists
    // after it deduce to the same type.
    for (auto args : {std::initializer_list<const char*>{"-h"}, {"--help"}, {"--hel"}, {"--chipname", "x", "-h"}}) {
        Parsed p = parse(args);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.diagnostic, "");
    }
}

// Every usage error must end with status 2 and a diagnostic that begins with "qmpost: error: " and
// contains the case's message; the message is matched as a substring, so the longer text that
// follows it is allowed.
TEST(CommandLine, UsageErrorsEndWithStatus2) {
    struct Case {
        std::initializer_list<const char*> args;
        const char* message;
    };
    // "--=x" reports "--" because only the text before '=' names the option, and here that text is
    // empty; "--key --iv 00" and "--key -h" refuse --key because a following word that begins with
    // a dash and a letter is read as an option, whereas "-" and "-16" were taken as values in
    // ValueForms; the 20-digit revoke entry is too large for long long and is refused the same way
    // as malformed lists.
    const Case cases[] = {
        {{"--bogus", "1"}, "unrecognized argument: --bogus"},
        {{"qm510"}, "unrecognized argument: qm510"},
        {{"-c", "qm510"}, "unrecognized argument: -c"},
        {{"--"}, "unrecognized argument: --"},
        {{"--=x"}, "unrecognized argument: --"},
        {{"--e", "1"}, "ambiguous option: --e could match --edatafile_in, --edbg_mode"},
        {{"--h", "1"}, "ambiguous option: --h could match --help, --hd_append"},
        {{"--publickey_s", "x"}, "ambiguous option"},
        {{"--chipname"}, "argument --chipname: expected one argument"},
        {{"--key", "--iv", "00"}, "argument --key: expected one argument"},
        {{"--key", "-h"}, "argument --key: expected one argument"},
        {{"--releasenote=true"}, "argument --releasenote: takes no value"},
        {{"--help=1"}, "argument --help: takes no value"},
        {{"--pkhash_slot", "4"}, "argument --pkhash_slot: invalid choice: '4'"},
        {{"--pkhash_slot", "-1"}, "invalid choice"},
        {{"--pkhash_slot", "one"}, "invalid choice"},
        {{"--pkhash_slot", ""}, "invalid choice"},
        {{"--pkhash_slot=1.0"}, "invalid choice"},
        {{"--pkhash_slot_revoke", "1,x"}, "argument --pkhash_slot_revoke: '1,x' is not a comma-separated list"},
        {{"--pkhash_slot_revoke", "1,,2"}, "not a comma-separated list"},
        {{"--pkhash_slot_revoke", "1;2"}, "not a comma-separated list"},
        {{"--pkhash_slot_revoke", ""}, "not a comma-separated list"},
        {{"--pkhash_slot_revoke", "99999999999999999999"}, "not a comma-separated list"},
    };
    for (const auto& c : cases) {
        // Only the first argument goes into the trace, which is enough to tell the cases apart.
        SCOPED_TRACE(*c.args.begin());
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, 2);
        // rfind(prefix, 0) can match only at position 0, so comparing the result with 0 is a
        // starts-with test.
        EXPECT_EQ(p.diagnostic.rfind("qmpost: error: ", 0), 0u) << p.diagnostic;
        EXPECT_NE(p.diagnostic.find(c.message), std::string::npos) << p.diagnostic;
    }
}

// Checks the help text three ways: each option's own words sit in its own entry, every option has
// exactly one entry under a heading, and the closing sections are present.
TEST(CommandLine, HelpListsEveryOptionOnceUnderItsHeadingWithItsOwnText) {
    const std::string help = help_text("qmpost");
    EXPECT_EQ(help.rfind("usage: qmpost [-h] [--chipname CHIPNAME]", 0), 0u);
    EXPECT_NE(help.find("\nchip image create command\n"), std::string::npos);
    // Each option's own text, as build scripts and people grep for it, on its
    // own entry (no other option line in between) under its heading.
    const std::pair<const char*, const char*> texts[] = {
        {"--chipname", "chip name"},
        {"--brdcfgdir", "board config dir contains boot2,partition,etc."},
        {"--imgfile", "image file to deal"},
        {"--datafile", "user data file to encrypt like image,efuse will also be update"},
        {"--iv", "AES IV"},
        {"--ehbn_sign", "enable signature check when HBN mode wakeup: true"},
        {"--edata", "efuse data content:start,hex_str ex:0x10,000102030405060708;0x20,01020304"},
        {"--appkeys", "true: app uses different keys from bootloader, shared: app uses the same key as bootloader"},
        {"--releasenote", "dump release note"},
        {"--imgfile_sign", "base64 value of imgfile's signature"},
        {"--pkhash_slot", "the slot where the pkhash is placed"},
        {"--pkhash_slot_revoke", "unavailable slot to place pkhash"},
    };
    // The help wraps long texts; compare with the line breaks and indents taken out.
    auto unwrapped = [](std::string text) {
        // A newline followed by 24 spaces is a wrapped continuation and becomes one space, so
        // "AES\n" plus 24 spaces plus "IV" reads "AES IV"; option lines, indented by two spaces,
        // keep their newline. compare with a count larger than what is left simply returns
        // non-zero, so the last lines need no length check.
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n' && text.compare(i + 1, 24, std::string(24, ' ')) == 0) {
                out += ' ';
                i += 24;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    const std::string flat = unwrapped(help);
    for (auto [opt, text] : texts) {
        SCOPED_TRACE(opt);
        // The space or newline after the name keeps "--imgfile" from matching the "--imgfile_sign"
        // entry; the newline form covers an entry whose text begins on the next line.
        size_t o = flat.find(std::string("\n  ") + opt + " ");
        if (o == std::string::npos) o = flat.find(std::string("\n  ") + opt + "\n");
        ASSERT_NE(o, std::string::npos);
        // The entry ends where the next option line begins; for the last entry end is npos and
        // substr takes the rest of the text.
        const size_t end = flat.find("\n  -", o + 1);
        EXPECT_NE(flat.substr(o, end - o).find(text), std::string::npos);
    }
    // Every option of the table, the help option among them, one entry each,
    // each under a heading of the help.
    const size_t options_at = help.find("\noptions, by task:\n");
    ASSERT_NE(options_at, std::string::npos);
    size_t entries = 0;
    for (size_t p = help.find("\n  -", options_at); p != std::string::npos; p = help.find("\n  -", p + 1)) ++entries;
    // The count must equal the number of option names, so no option is missing and none appears
    // twice.
    EXPECT_EQ(entries, option_names().size());
    for (const OptionSummary& o : option_summaries()) EXPECT_FALSE(o.heading.empty()) << o.name;
    for (std::string_view heading : help_headings())
        EXPECT_NE(help.find("\n" + std::string(heading) + ":\n"), std::string::npos) << heading;
    // After the options: the chips with their aliases, the exit statuses, the documentation.
    EXPECT_NE(help.find("\n  qm420   aliases: qm424, qm426\n"), std::string::npos);
    EXPECT_NE(help.find("\nExit status:\n  0  "), std::string::npos);
    EXPECT_NE(help.find("\n  2  usage error"), std::string::npos);
    EXPECT_NE(help.find("\nDocumentation: man qmpost"), std::string::npos);
}

// Here "--r" and "--re" resolve to --releasenote even though --report also begins with them, and
// "--f" resolves to --fw_append_pkh despite --format, --flashpart and --flashsize, so these
// abbreviations are settled by more than uniqueness alone.
TEST(CommandLine, AbbreviationsKeepTheMeaningTheyHadBeforeOptionsWereAdded) {
    // "--r" and "--re" named --releasenote alone before --report existed.
    EXPECT_TRUE(parse({"--r"}).opts.releasenote);
    EXPECT_TRUE(parse({"--re"}).opts.releasenote);
    // "--f" named --fw_append_pkh before --format, --flashpart and --flashsize.
    EXPECT_EQ(parse({"--f", "true"}).opts.fw_append_pkh, "true");
    // An abbreviation no original option matches reaches the added ones.
    EXPECT_EQ(parse({"--rep", "r.json"}).opts.report, "r.json");
    EXPECT_EQ(parse({"--form", "json"}).opts.format, "json");
    EXPECT_EQ(parse({"--fl", "x"}).status, 2);  // --flashpart or --flashsize
    // --flashpart gathers every occurrence in command-line order instead of keeping the last, and
    // "--flashpart=cfg=b.bin" keeps "cfg=b.bin" whole because only the first '=' splits.
    Parsed repeated = parse({"--flashpart", "media=a.bin", "--flashpart=cfg=b.bin"});
    EXPECT_EQ(repeated.opts.flashpart, (std::vector<std::string>{"media=a.bin", "cfg=b.bin"}));
    // --quiet alongside --version still parses and sets version.
    EXPECT_TRUE(parse({"--quiet", "--version"}).opts.version);
}
