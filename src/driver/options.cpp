// The command-line parser. A small table of our own rather than getopt_long:
// getopt_long would take the next option as a missing value ("--key --iv ..."
// would set the key to "--iv"), and its output and option permutation differ
// between C libraries.
#include "driver/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <iterator>
#include <limits>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "driver/flow.h"
#include "driver/run_exit.h"
#include "libs/chips/catalogue.h"
#include "libs/core/text.h"

namespace qm {

namespace {

// Kind decides how a row is parsed and stored: Help prints the help and exits, Flag sets a bool
// member and takes no value, Text stores into an OptText member, Slot and SlotList are parsed as
// integers into pkhash_slot and pkhash_slot_revoke, and TextList appends each occurrence to
// flashpart.
enum class Kind { Help, Text, Flag, Slot, SlotList, TextList };

// What an option's value is, besides its form.
enum Attr : unsigned {
    // Bit flags ORed into OptionDef::attrs; kPlain is zero, so a row given only kPlain has none of
    // the bits below.
    kPlain = 0,
    // Rows with this bit make original() false: find_option matches them by prefix only after no
    // original row matched, and check_repeat refuses them when given a second time.
    kAdded = 1,     // added beside the options build scripts have always called
    // summary_table copies this bit into OptionSummary::secret.
    kSecret = 2,    // the value is a secret (or may hold one): never shown, no core dump
    // Copied into OptionSummary::security: option_use refuses such an option on a flow outside its
    // set, and check_repeat refuses two different values for it.
    kSecurity = 4,  // leaving it out would ship something other than asked: refused where unused
};

// The flows that use an option (see driver/flow.h).
constexpr FlowSet kReleaseNote = flow_bit(Flow::release_note);
// Each constant holds the bit of one flow, except kBoard, which covers both image and mkflash, so
// the board options are used in either flow.
constexpr FlowSet kCheck = flow_bit(Flow::whole_flash_check);
constexpr FlowSet kEfuseFile = flow_bit(Flow::efuse_file);
constexpr FlowSet kUserData = flow_bit(Flow::user_data);
constexpr FlowSet kBoard = flow_bit(Flow::image) | flow_bit(Flow::mkflash);
constexpr FlowSet kMkflash = flow_bit(Flow::mkflash);
constexpr FlowSet kVerify = flow_bit(Flow::verify);
constexpr FlowSet kInfo = flow_bit(Flow::info);
constexpr FlowSet kDigest = flow_bit(Flow::digest_out);
// Every bit is set, so a row with kEvery is in the set of any flow; the output and about options
// use it.
constexpr FlowSet kEvery = ~FlowSet{0};

// The headings of the help and the man page, by task, in the order shown.
enum class Group { images, signing, encryption, efuse, efuse_file, check, flash, split, output, about };

// Pairs a group with the heading that heading_of returns for it.
struct GroupDef {
    Group group;
    std::string_view heading;
};

// The order here is the order help_headings returns; a group with no row here would get an empty
// heading from heading_of.
constexpr GroupDef kGroups[] = {
    {Group::images, "Chip, images and board files"},
    {Group::signing, "Signing"},
    {Group::encryption, "Encryption"},
    {Group::efuse, "Efuse settings (written to efusedata.bin beside the image)"},
    {Group::efuse_file, "Efuse data files, pincode and user data"},
    {Group::check, "Checking and inspecting (--verify, --info, --checkpartition)"},
    {Group::flash, "Whole-flash image (--mkflash)"},
    {Group::split, "Split signing (the signature made elsewhere)"},
    {Group::output, "Log and report"},
    {Group::about, "About qmpost"},
};

// One table row. field is set only on Text rows and flag only on Flag rows; every other row passes
// kNoField and kNoFlag, and store_value and given_options dereference field and flag only for
// those two kinds.
struct OptionDef {
    std::string_view name;
    std::string_view help;
    Kind kind;
    OptText Options::*field;
    bool Options::*flag;
    FlowSet flows;
    unsigned attrs;
    Group group;
    // True unless the kAdded bit is set: attrs kAdded | kSecurity is 5, and 5 & 1 is 1, so such a
    // row is not original.
    bool original() const { return (attrs & kAdded) == 0; }
};

// Typed null pointers to members let a row say "no member" inside a constexpr aggregate; they must
// never be dereferenced.
constexpr OptText Options::*kNoField = nullptr;
constexpr bool Options::*kNoFlag = nullptr;

// In the order of the help. One row per option: adding an option here gives
// it its parsing, help, man page, completion, flow checks and redaction.
constexpr OptionDef kOptions[] = {
    {"help", "show this help message and exit", Kind::Help, kNoField, kNoFlag, kEvery, kPlain, Group::about},
    {"chipname", "chip name", Kind::Text, &Options::chipname, kNoFlag,
     kCheck | kEfuseFile | kUserData | kBoard | kVerify | kInfo | kDigest, kPlain, Group::images},
    {"cpuid", "cpu id", Kind::Text, &Options::cpuid, kNoFlag, kBoard, kPlain, Group::images},
    {"brdcfgdir", "board config dir contains boot2,partition,etc.", Kind::Text, &Options::brdcfgdir, kNoFlag, kBoard | kDigest,
     kPlain, Group::images},
    {"imgfile", "image file to deal", Kind::Text, &Options::imgfile, kNoFlag, kBoard | kDigest, kPlain, Group::images},
    {"datafile", "user data file to encrypt like image,efuse will also be update", Kind::Text, &Options::datafile,
     kNoFlag, kUserData, kPlain, Group::efuse_file},
    {"edatafile_in", "input efuse data file", Kind::Text, &Options::edatafile_in, kNoFlag,
     kEfuseFile | kUserData | kBoard, kPlain, Group::efuse},
    {"dump_data", "dump efuse data: true", Kind::Text, &Options::dump_data, kNoFlag, kEfuseFile, kPlain, Group::efuse_file},
    {"add_pincode", "add pincode protect for efusedata.bin: true", Kind::Text, &Options::add_pincode, kNoFlag,
     kEfuseFile, kPlain, Group::efuse_file},
    {"pincode", "8 decimal digits pincode (also env:NAME or file:PATH)", Kind::Text, &Options::pincode, kNoFlag,
     kEfuseFile | kCheck | kVerify | kInfo | kMkflash, kSecret | kSecurity, Group::efuse_file},
    {"hd_append", "header append file", Kind::Text, &Options::hd_append, kNoFlag, kBoard | kDigest, kPlain, Group::images},
    {"fw_append_pkh", "firmware append public key hash", Kind::Text, &Options::fw_append_pkh, kNoFlag,
     kBoard | kDigest, kPlain, Group::signing},
    {"key", "AES Key (also env:NAME or file:PATH)", Kind::Text, &Options::key, kNoFlag, kBoard | kUserData | kVerify | kDigest,
     kSecret | kSecurity, Group::encryption},
    {"keyoffset", "AES Key offset in efuse", Kind::Text, &Options::keyoffset, kNoFlag, kUserData, kPlain, Group::efuse_file},
    {"iv", "AES IV", Kind::Text, &Options::iv, kNoFlag, kBoard | kUserData | kVerify | kDigest, kSecurity, Group::encryption},
    {"xtsmode", "xts mode enable", Kind::Text, &Options::xtsmode, kNoFlag, kBoard | kUserData | kVerify | kDigest, kSecurity, Group::encryption},
    {"publickey", "ECC public key", Kind::Text, &Options::publickey, kNoFlag, kBoard | kDigest, kSecurity, Group::signing},
    {"privatekey", "ECC private key: PEM file or pkcs11: URI", Kind::Text, &Options::privatekey, kNoFlag,
     kBoard | kDigest, kSecret | kSecurity, Group::signing},
    {"publickey_str", "ECC public key base 64 string", Kind::Text, &Options::publickey_str, kNoFlag, kBoard | kDigest,
     kSecurity, Group::signing},
    {"privatekey_str", "ECC private key base 64 string (also env:NAME or file:PATH)", Kind::Text,
     &Options::privatekey_str, kNoFlag, kBoard | kDigest, kSecret | kSecurity, Group::signing},
    {"secp384r1", "use secp384r1 as ecdsa parameter", Kind::Text, &Options::secp384r1, kNoFlag, kBoard | kDigest,
     kSecurity, Group::signing},
    {"edbg_mode", "debug mode: pswd/close", Kind::Text, &Options::edbg_mode, kNoFlag, kBoard | kUserData, kPlain, Group::efuse},
    {"eisp_mode", "isp mode: pswd/close", Kind::Text, &Options::eisp_mode, kNoFlag, kBoard | kUserData, kPlain, Group::efuse},
    {"ejtag_close", "Close JTAG: true", Kind::Text, &Options::ejtag_close, kNoFlag, kBoard | kUserData, kPlain, Group::efuse},
    {"epswd", "JTAG password value hex string", Kind::Text, &Options::epswd, kNoFlag, kBoard | kUserData, kSecret, Group::efuse},
    {"ermsb", "remove sb: true", Kind::Text, &Options::ermsb, kNoFlag, kBoard | kUserData, kPlain, Group::efuse},
    {"ehbn_sign", "enable signature check when HBN mode wakeup: true", Kind::Text, &Options::ehbn_sign, kNoFlag,
     kBoard | kUserData, kPlain, Group::efuse},
    {"ehbn_jump", "disable hbn jump function: false", Kind::Text, &Options::ehbn_jump, kNoFlag, kBoard | kUserData,
     kPlain, Group::efuse},
    {"eanti_rollback", "enable anti-rollback function: true", Kind::Text, &Options::eanti_rollback, kNoFlag,
     kBoard | kUserData, kPlain, Group::efuse},
    {"ekeep_dbg_closed", "keep debug port closed in brom: true", Kind::Text, &Options::ekeep_dbg_closed, kNoFlag,
     kBoard | kUserData, kPlain, Group::efuse},
    {"eflash_pdelay", "flash power up delay value, value: 0-3", Kind::Text, &Options::eflash_pdelay, kNoFlag,
     kBoard | kUserData, kPlain, Group::efuse},
    {"edata", "efuse data content:start,hex_str ex:0x10,000102030405060708;0x20,01020304", Kind::Text,
     &Options::edata, kNoFlag, kBoard | kUserData, kPlain, Group::efuse},
    {"appkeys",
     "true: app uses different keys from bootloader, shared: app uses the same key as bootloader", Kind::Text,
     &Options::appkeys, kNoFlag, kBoard | kDigest, kPlain, Group::signing},
    {"appignore", "ignore app firmware when only deal boot2/mfg", Kind::Text, &Options::appignore, kNoFlag, kBoard | kDigest,
     kPlain, Group::images},
    {"boot2ignore", "ignore boot2 when only deal app/mfg", Kind::Text, &Options::boot2ignore, kNoFlag, kBoard | kDigest,
     kPlain, Group::images},
    {"mfgignore", "ignore mfg when only deal boot2/app", Kind::Text, &Options::mfgignore, kNoFlag, kBoard | kDigest, kPlain, Group::images},
    {"checkpartition", "check partition in whole_flash_data.bin", Kind::Text, &Options::checkpartition, kNoFlag,
     kCheck, kPlain, Group::check},
    {"ptfile", "partition config file used", Kind::Text, &Options::ptfile, kNoFlag, kBoard, kPlain, Group::images},
    {"dtsfile", "dts config file used", Kind::Text, &Options::dtsfile, kNoFlag, kBoard | kDigest, kPlain, Group::images},
    {"boot2file", "boot2 file used", Kind::Text, &Options::boot2file, kNoFlag, kBoard | kDigest, kPlain, Group::images},
    {"mfgfile", "mfg file used", Kind::Text, &Options::mfgfile, kNoFlag, kBoard | kDigest, kPlain, Group::images},
    {"pkh192", "trim pk hash from 256 bits to 192 bits", Kind::Text, &Options::pkh192, kNoFlag, kBoard | kDigest,
     kPlain, Group::signing},
    {"pkh_to_flash_otp", "put pk hash to flash otp region", Kind::Text, &Options::pkh_to_flash_otp, kNoFlag, kBoard,
     kPlain, Group::efuse},
    {"releasenote", "dump release note", Kind::Flag, kNoField, &Options::releasenote, kReleaseNote, kPlain, Group::about},
    {"imgfile_sign", "base64 value of imgfile's signature", Kind::Text, &Options::imgfile_sign, kNoFlag, kBoard,
     kSecurity, Group::split},
    {"publickey_sign", "base64 value of the public key", Kind::Text, &Options::publickey_sign, kNoFlag, kBoard,
     kSecurity, Group::split},
    {"publickey_hash_sign", "base64 value of the public key's hash", Kind::Text, &Options::publickey_hash_sign,
     kNoFlag, kBoard, kSecurity, Group::split},
    {"pkhash_slot", "the slot where the pkhash is placed", Kind::Slot, kNoField, kNoFlag, kBoard, kPlain, Group::efuse},
    {"pkhash_slot_revoke", "unavailable slot to place pkhash", Kind::SlotList, kNoField, kNoFlag, kBoard, kPlain, Group::efuse},
    {"verify", "verify an image made by qmpost: CRCs, hash, signature, encryption", Kind::Text, &Options::verify,
     kNoFlag, kVerify, kAdded, Group::check},
    {"info", "show the fields of a file qmpost reads or writes", Kind::Text, &Options::info, kNoFlag, kInfo, kAdded, Group::check},
    {"format", "output of --verify, --info and --mkflash: text or json", Kind::Text, &Options::format, kNoFlag,
     kVerify | kInfo | kMkflash | kCheck, kAdded, Group::check},
    {"trust_publickey",
     "with --verify, --info, --checkpartition: the public key images must be signed with (PEM file or base64 text)",
     Kind::Text, &Options::trust_publickey, kNoFlag, kVerify | kInfo | kCheck, kAdded | kSecurity, Group::check},
    {"trust_efuse",
     "with --verify, --info, --checkpartition: efuse data file or raw map holding the public key hash to match",
     Kind::Text, &Options::trust_efuse, kNoFlag, kVerify | kInfo | kCheck | kMkflash, kAdded | kSecurity, Group::check},
    {"trust_pkhash",
     "with --verify, --info, --checkpartition: hex of the public key hash images must be signed under",
     Kind::Text, &Options::trust_pkhash, kNoFlag, kVerify | kInfo | kCheck, kAdded | kSecurity, Group::check},
    {"show_secrets", "with --info: show keys and passwords of efuse files in clear", Kind::Flag, kNoField,
     &Options::show_secrets, kInfo, kAdded, Group::check},
    {"passphrase", "passphrase of an encrypted PEM private key (also env:NAME or file:PATH)", Kind::Text,
     &Options::passphrase, kNoFlag, kBoard | kDigest | kInfo, kAdded | kSecret | kSecurity, Group::signing},
    {"digest_out", "write the digest to sign and the public key hash to this file and stop", Kind::Text,
     &Options::digest_out, kNoFlag, kDigest, kAdded, Group::split},
    {"color", "colour in the log: auto, always or never", Kind::Text, &Options::color, kNoFlag, kEvery, kAdded, Group::output},
    {"report", "write a JSON report of the run to this file", Kind::Text, &Options::report, kNoFlag, kEvery, kAdded, Group::output},
    {"quiet", "log only warnings, errors and the summary", Kind::Flag, kNoField, &Options::quiet, kEvery, kAdded, Group::output},
    {"version", "show the version and the libraries linked, and exit", Kind::Flag, kNoField, &Options::version,
     kEvery, kAdded, Group::about},
    {"mkflash", "assemble the whole-flash image into this file", Kind::Text, &Options::mkflash, kNoFlag, kMkflash,
     kAdded, Group::flash},
    {"flashpart", "with --mkflash: NAME=PATH, the content of partition NAME (repeatable)", Kind::TextList, kNoField,
     kNoFlag, kMkflash, kAdded, Group::flash},
    {"flashsize", "with --mkflash: the flash size; the image is filled with 0xFF up to it", Kind::Text,
     &Options::flashsize, kNoFlag, kMkflash, kAdded, Group::flash},
    {"outdir", "with --checkpartition: the folder its files are written to (default: the current folder)",
     Kind::Text, &Options::outdir, kNoFlag, kCheck, kAdded, Group::check},
};

// What the help adds after an option's own text where that says too little
// (the own text stays as it always was: build scripts and people grep for it).
constexpr std::pair<std::string_view, std::string_view> kMoreHelp[] = {
    {"chipname", "(see Chips below; an alias names its main chip)"},
    {"cpuid", "($(CHIPNAME) in --imgfile becomes <chip>_<cpuid>)"},
    {"brdcfgdir", "(its partition .toml, .dts, boot*.bin and mfg*.bin are used where --ptfile, --dtsfile, --boot2file "
                  "and --mfgfile name no other)"},
    {"imgfile", "(the application image as linked, rewritten in place; several comma-separated; $(CHIPNAME) and * "
                "in the last part are resolved)"},
    {"datafile", "(encrypted in place with --key and --iv)"},
    {"edatafile_in", "(an efusedata.bin of an earlier run to start from)"},
    {"dump_data", "(shows the --edatafile_in file)"},
    {"add_pincode", "(with --edatafile_in and --pincode)"},
    {"fw_append_pkh", "(true)"},
    {"key", "(hex: 32, 48 or 64 digits; with --iv the images are encrypted)"},
    {"keyoffset", "(where --datafile's key goes)"},
    {"iv", "(32 hex digits, the last 8 zero)"},
    {"xtsmode", "(1: XTS, 0: CTR)"},
    {"publickey", "(PEM file)"},
    {"secp384r1", "(true: P-384 with SHA-384)"},
    {"appignore", "(true)"},
    {"boot2ignore", "(true)"},
    {"mfgignore", "(true)"},
    {"format", "(also of --checkpartition; with json, standard output is one JSON document, the log goes to "
               "standard error)"},
    {"checkpartition", "(the whole-flash image, checked part by part; its parts are written into --outdir)"},
    {"ptfile", "(instead of the board directory's)"},
    {"dtsfile", "(instead of the board directory's)"},
    {"boot2file", "(instead of the board directory's)"},
    {"mfgfile", "(instead of the board directory's)"},
    {"pkh192", "(true)"},
    {"pkh_to_flash_otp", "(true)"},
    {"imgfile_sign", "(with --publickey_sign and --publickey_hash_sign)"},
    {"pkhash_slot", "(0-3)"},
    {"pkhash_slot_revoke", "(comma-separated slot numbers)"},
};

// A linear scan of kMoreHelp; an option with no extra text gets an empty view, which summary_table
// stores as its more.
std::string_view more_help(std::string_view name) {
    for (const auto& [option, more] : kMoreHelp)
        if (option == name) return more;
    return {};
}

// A linear scan of kGroups, returning an empty view when the group has no row there.
std::string_view heading_of(Group group) {
    for (const GroupDef& g : kGroups)
        if (g.group == group) return g.heading;
    return {};
}

// The placeholder shown after the option is its name in upper case: "edatafile_in" gives
// "EDATAFILE_IN".
std::string metavar(const OptionDef& d) {
    std::string m(d.name);
    // The cast to unsigned char keeps toupper defined for bytes above 127, which would otherwise
    // arrive as negative chars.
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m;
}

// "--name VALUE", or "-h, --help" and "--releasenote" for the options without value.
std::string option_synopsis(const OptionDef& d) {
    // The short form appears only for help, because "-h" is the only single-dash argument parse
    // accepts.
    if (d.kind == Kind::Help) return "-h, --help";
    std::string s = fmt::format("--{}", d.name);
    // Flags take no value and so get no placeholder: "--quiet", but "--key KEY".
    if (d.kind != Kind::Flag) fmt::format_to(std::back_inserter(s), " {}", metavar(d));
    return s;
}

}  // namespace

// Falls back to "qmpost" when argc is 0, argv[0] is null or empty, or its file name part is empty,
// as with "/usr/bin/".
std::string program_name(int argc, const char* const* argv) {
    if (argc < 1 || !argv[0] || !*argv[0]) return "qmpost";
    // Only the last path component is kept: "./build/qmpost" becomes "qmpost".
    std::string name = std::filesystem::path(argv[0]).filename().string();
    return name.empty() ? "qmpost" : name;
}

// Builds "usage: NAME [-h] [--chipname CHIPNAME] ..." from the table, wrapping lines so they stay
// within 80 columns.
std::string usage_text(std::string_view program) {
    std::string out = "usage: " + std::string(program);
    // With "usage: qmpost" (13 characters), indent is 14 spaces. A continuation line gets 13 of
    // them plus the space written before each item, so its items start in column 14, like the
    // first item.
    const std::string indent(out.size() + 1, ' ');
    size_t column = out.size();
    for (const OptionDef& d : kOptions) {
        std::string item = d.kind == Kind::Help ? "[-h]" : fmt::format("[{}]", option_synopsis(d));
        // The 1 counts the space before the item. An item is placed after this check whether or
        // not a wrap happened, so one wider than the room overflows its line and the loop still
        // ends.
        if (column + 1 + item.size() > 80) {
            fmt::format_to(std::back_inserter(out), "\n{}", indent.substr(0, indent.size() - 1));
            column = indent.size() - 1;
        }
        fmt::format_to(std::back_inserter(out), " {}", item);
        column += 1 + item.size();
    }
    return out + "\n";
}

namespace {

// Only the message travels; parse_command_line adds the program name and turns it into
// UsageProblems.
struct UsageError {
    std::string message;
};

// Levenshtein distance kept in one row: row[j] holds the distance between the first i letters of a
// and the first j of b. "pirvatekey" against "privatekey" gives 2, two substitutions.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous row's value at j-1 before it is overwritten, which the
        // substitution case needs.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // Deletion, insertion and substitution each cost 1; equal letters carry the diagonal
            // value over at no cost.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// True when every letter of `written` appears in `name` in the same order,
// starting with the same letter ("privkey" in "privatekey"): an abbreviation
// with letters dropped.
bool is_abbreviation_of(std::string_view written, std::string_view name) {
    // "privkey" against "privatekey": p, r, i and v are found at 0 to 3, then k at 7, e at 8 and y
    // at 9, so it is true.
    if (written.empty() || name.empty() || written.front() != name.front()) return false;
    size_t at = 0;
    for (char c : written) {
        // The search resumes after the previous match, so the letters must appear in order, and a
        // repeated letter needs its own later occurrence.
        at = name.find(c, at);
        if (at == std::string_view::npos) return false;
        ++at;
    }
    return true;
}

// The known option closest to what was written ("-privatkey", "--pirvatekey",
// "--privkey"), when one is close enough to be a slip of the keyboard or an
// abbreviation with letters dropped.
std::optional<std::string_view> closest_option(std::string_view written) {
    while (!written.empty() && written.front() == '-') written.remove_prefix(1);
    // Leading dashes and any "=value" are stripped, so "-privatkey=abc" is compared as
    // "privatkey".
    written = written.substr(0, written.find('='));
    if (written.empty()) return std::nullopt;
    std::optional<std::string_view> best;
    // A slip is a distance below max(2, length / 3) + 1. For "privatkey" (9 letters) that bound is
    // 4, so distance 1 qualifies; for "kye" it is 3.
    const size_t slip = std::max<size_t>(2, written.size() / 3) + 1;
    size_t best_distance = std::numeric_limits<size_t>::max();
    for (const OptionDef& d : kOptions) {
        const size_t distance = edit_distance(written, d.name);
        // An abbreviation qualifies whatever its distance but still competes on distance. The
        // strict < keeps the earlier row on a tie, so table order breaks ties.
        if ((distance < slip || is_abbreviation_of(written, d.name)) && distance < best_distance) {
            best = d.name;
            best_distance = distance;
        }
    }
    return best;
}

// "unrecognized argument: --X" (never the value joined to it, which may be a
// secret typed under a misspelt name), and on the next line the option
// probably meant.
UsageError unrecognized(std::string_view written) {
    // Only the part before '=' is echoed, so "--kye=SECRET" reports "--kye" and never the value.
    const std::string_view name = written.substr(0, written.find('='));
    std::string message = "unrecognized argument: " + std::string(name);
    // Only a dashed argument gets a suggestion; a stray word such as "foo" gets just the first
    // line.
    if (written.size() > 1 && written.front() == '-')
        if (auto close = closest_option(written)) message += "\ndid you mean --" + std::string(*close) + "?";
    return UsageError{message};
}

// An exact name wins before any prefix matching, so "key" is --key even though it also begins
// "keyoffset".
const OptionDef& find_option(std::string_view name, std::string_view written) {
    // "--=x" reaches here with an empty name and is unrecognized rather than matching every option
    // as a prefix.
    if (name.empty()) throw unrecognized(written);
    for (const OptionDef& d : kOptions)
        if (d.name == name) return d;
    // An abbreviation means what it meant before options were added: the
    // original options are matched first, the added ones only when none of
    // those matches.
    std::vector<const OptionDef*> matches;
    // Two passes, original rows first. "--c" is ambiguous among chipname, cpuid and checkpartition
    // without listing --color, while "--co" matches no original and so resolves to --color.
    for (bool original : {true, false}) {
        for (const OptionDef& d : kOptions)
            if (d.original() == original && d.name.substr(0, name.size()) == name) matches.push_back(&d);
        if (!matches.empty()) break;
    }
    // A unique prefix is accepted as that option, for example "--inf" as --info.
    if (matches.size() == 1) return *matches.front();
    if (matches.empty()) throw unrecognized(written);
    // The error lists every candidate of the pass that matched, for example "--pub" lists all four
    // publickey options.
    std::string list;
    for (const OptionDef* m : matches) list += (list.empty() ? "--" : ", --") + std::string(m->name);
    throw UsageError{"ambiguous option: --" + std::string(name) + " could match " + list};
}

// A dash followed only by digits: "-4" is true, while "-", "-4a" and "-x" are false.
bool is_negative_number(std::string_view s) {
    if (s.size() < 2 || s[0] != '-') return false;
    for (char c : s.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// An argument that starts with a dash is the next option, not a value; a
// value that has to start with one can be joined: --name=-value.
bool looks_like_option(std::string_view s) { return s.size() > 1 && s[0] == '-' && !is_negative_number(s); }

// After trim, at most one leading '+' is dropped, and from_chars must use up the whole rest. "+2"
// gives 2; "2x", "", "++2" and a number beyond long long (result_out_of_range) all give false.
bool parse_integer(std::string_view text, long long& value) {
    text = trim(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Called only after check_repeat; Help and Flag rows never get here, because parse handles them
// first.
void store_value(Options& opts, const OptionDef& d, const std::string& value) {
    const std::string arg = "argument --" + std::string(d.name) + ": ";
    switch (d.kind) {
        // Overwrites any earlier value, so an original option given twice keeps the last one, as
        // far as check_repeat lets it through.
        case Kind::Text: opts.*d.field = value; break;
        case Kind::Slot: {
            long long slot = -1;
            // Only 0 to 3 pass: "4", "-1" and "x" are refused, and the text as given is echoed.
            if (!parse_integer(value, slot) || slot < 0 || slot > 3)
                throw UsageError{arg + "invalid choice: '" + value + "' (choose from 0, 1, 2, 3)"};
            opts.pkhash_slot = static_cast<int>(slot);
            break;
        }
        case Kind::SlotList: {
            // Split on commas, each piece an integer with no range check: "1,3" gives {1, 3},
            // while "", "1,,2" and "1," fail on an empty piece. A repeat replaces the whole list.
            std::vector<long long> slots;
            std::string_view rest = value;
            while (true) {
                size_t comma = rest.find(',');
                long long n = 0;
                if (!parse_integer(rest.substr(0, comma), n))
                    throw UsageError{arg + "'" + value + "' is not a comma-separated list of integers"};
                slots.push_back(n);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            opts.pkhash_slot_revoke = std::move(slots);
            break;
        }
        // Each occurrence is appended in command-line order; nothing here checks the NAME=PATH
        // form.
        case Kind::TextList: opts.flashpart.push_back(value); break;
        case Kind::Help:
        case Kind::Flag: break;
    }
}

// A text option given again. The original ones keep their last value, as
// build scripts that append to a fixed line expect, but a security option
// (or the file --checkpartition checks) given two different values would
// drop one of them without a word: refused. An added option is one per run.
// The values are never shown: they may be secrets.
void check_repeat(const Options& opts, const OptionDef& d, const std::string& value) {
    // Only Text rows are checked, and a first occurrence passes because the field is still
    // nullopt. An earlier empty value ("--key=") counts as given here.
    if (d.kind != Kind::Text || !(opts.*d.field).has_value()) return;
    const std::string dashed = "--" + std::string(d.name);
    // An added option is refused on its second occurrence even when the value is the same.
    if (!d.original())
        throw UsageError{"argument " + dashed + ": given twice (one run takes it once)"};
    // A security option, or checkpartition, given twice with the same value is accepted; only
    // differing values are refused.
    if (((d.attrs & kSecurity) != 0 || d.name == "checkpartition") && *(opts.*d.field) != value)
        throw UsageError{"argument " + dashed + ": given twice with different values (which one is meant?)"};
}

// Walks argv from index 1; help, a usage error or the end of argv stops it. Options before --help
// are parsed, so "--bogus --help" fails while "--help --bogus" prints the help.
Options parse(int argc, const char* const* argv, const std::string& program) {
    Options opts;
    for (int i = 1; i < argc; ++i) {
        // A null argv entry is read as empty and so is rejected as unrecognized below.
        const std::string_view arg = argv[i] ? argv[i] : "";
        // Only the exact "-h" is accepted; "-hx" falls through and is unrecognized.
        if (arg == "-h") {
            std::fputs(help_text(program).c_str(), stdout);
            std::fflush(stdout);
            throw RunExit(0);
        }
        // Rejects anything that is not "--" followed by at least one character: "-key", "--" and a
        // stray value all land here.
        if (arg.size() < 3 || arg.substr(0, 2) != "--") throw unrecognized(arg);
        const std::string_view body = arg.substr(2);
        const size_t eq = body.find('=');
        // The whole argument is passed along so that errors show the dashes as typed.
        const OptionDef& d = find_option(body.substr(0, eq), arg);
        const std::string dashed = "--" + std::string(d.name);
        if (d.kind == Kind::Help || d.kind == Kind::Flag) {
            // "--quiet=1" is refused rather than read as a value.
            if (eq != std::string_view::npos)
                throw UsageError{"argument " + dashed + ": takes no value (one was joined with '=')"};
            if (d.kind == Kind::Flag) {
                // Giving a flag more than once has no further effect.
                opts.*d.flag = true;
                continue;
            }
            std::fputs(help_text(program).c_str(), stdout);
            std::fflush(stdout);
            throw RunExit(0);
        }
        std::string value;
        if (eq != std::string_view::npos) {
            // A joined value may start with a dash or be empty. "--key=" stores "", which
            // present() treats as not given.
            value = body.substr(eq + 1);
        } else if (i + 1 < argc && argv[i + 1] && !looks_like_option(argv[i + 1])) {
            value = argv[++i];
        } else {
            throw UsageError{"argument " + dashed + ": expected one argument"};
        }
        // The check runs before the store so that the earlier value is still there to compare.
        check_repeat(opts, d, value);
        store_value(opts, d, value);
    }
    return opts;
}

}  // namespace

// Names come out in table order, which is the order of the help.
std::vector<std::string_view> option_names() {
    std::vector<std::string_view> names;
    for (const OptionDef& d : kOptions) names.push_back(d.name);
    return names;
}

// Built on the first call and kept; its string_views point into the constexpr tables, which live
// as long as the program. Help and Flag rows get an empty placeholder.
const std::vector<OptionSummary>& summary_table() {
    static const std::vector<OptionSummary> table = [] {
        std::vector<OptionSummary> out;
        for (const OptionDef& d : kOptions)
            out.push_back({d.name, d.help,
                           d.kind == Kind::Help || d.kind == Kind::Flag ? std::string() : metavar(d), d.flows,
                           d.original(), (d.attrs & kSecret) != 0, (d.attrs & kSecurity) != 0, heading_of(d.group),
                           more_help(d.name)});
        return out;
    }();
    return table;
}

// A copy of the cached table, which callers may change freely.
std::vector<OptionSummary> option_summaries() { return summary_table(); }

// Full names only: an abbreviation such as "pub" finds nothing and returns nullptr.
const OptionSummary* find_option_summary(std::string_view name) {
    for (const OptionSummary& s : summary_table())
        if (s.name == name) return &s;
    return nullptr;
}

// Checked in order: a flow in the set means used; the release note ignores original options and
// refuses added ones; a security option is refused; an original option on an original flow is
// warned; anything else is refused. --pincode given to the image flow is refused.
OptionUse option_use(const OptionSummary& option, Flow flow) {
    if (flow_in(option.flows, flow)) return OptionUse::used;
    if (flow == Flow::release_note) return option.original ? OptionUse::ignored : OptionUse::refused;
    if (option.security) return OptionUse::refused;
    if (option.original && is_original_flow(flow)) return OptionUse::warned;
    return OptionUse::refused;
}

// Text options count only when present(), so "--key=" is not listed, though check_repeat treats it
// as given.
std::vector<std::string_view> given_options(const Options& opts) {
    std::vector<std::string_view> out;
    for (const OptionDef& d : kOptions) {
        bool given = false;
        switch (d.kind) {
            case Kind::Help: break;
            case Kind::Text: given = present(opts.*d.field); break;
            case Kind::Flag: given = opts.*d.flag; break;
            case Kind::Slot: given = opts.pkhash_slot.has_value(); break;
            case Kind::SlotList: given = opts.pkhash_slot_revoke.has_value(); break;
            case Kind::TextList: given = !opts.flashpart.empty(); break;
        }
        if (given) out.push_back(d.name);
    }
    return out;
}

std::vector<std::string_view> help_headings() {
    std::vector<std::string_view> out;
    for (const GroupDef& g : kGroups) out.push_back(g.heading);
    return out;
}

// Turns every UsageError into UsageProblems with the prefix "NAME: error: "; RunExit from the help
// passes through unchanged.
Options parse_command_line(int argc, const char* const* argv) {
    const std::string program = program_name(argc, argv);
    try {
        return parse(argc, argv, program);
    } catch (const UsageError& e) {
        // With --format json asked for, the error also goes into the one
        // JSON document of standard output.
        bool json = false;
        // argv is scanned again because parse stopped at the error. Only the exact "--format=json"
        // or "--format json" are noticed; an abbreviation such as "--form=json" is not.
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i] ? argv[i] : "";
            json = json || arg == "--format=json" || (arg == "--format" && i + 1 < argc && argv[i + 1] &&
                                                      std::string_view(argv[i + 1]) == "json");
        }
        // The second argument is "usage" when JSON output was asked for and empty otherwise.
        throw UsageProblems(program + ": error: " + e.message, json ? "usage" : "");
    }
}

}  // namespace qm
