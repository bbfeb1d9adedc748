#pragma once
// The options record: the parsed command line, one field per option. Text
// options are absent (nullopt) or hold the text as given.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/flow.h"

namespace qm {

using OptText = std::optional<std::string>;

struct Options {
    OptText chipname, cpuid, brdcfgdir, imgfile, datafile, edatafile_in, dump_data,
        add_pincode, pincode, hd_append, fw_append_pkh, key, keyoffset, iv, xtsmode,
        publickey, privatekey, publickey_str, privatekey_str, secp384r1, edbg_mode,
        eisp_mode, ejtag_close, epswd, ermsb, ehbn_sign, ehbn_jump, eanti_rollback,
        ekeep_dbg_closed, eflash_pdelay, edata, appkeys, appignore, boot2ignore, mfgignore,
        checkpartition, ptfile, dtsfile, boot2file, mfgfile, pkh192, pkh_to_flash_otp,
        imgfile_sign, publickey_sign, publickey_hash_sign;
    // Options added beside the original set (they are never reached by a
    // prefix that an original option matches, so existing abbreviations keep
    // their meaning).
    OptText verify, info, format, trust_publickey, trust_efuse, trust_pkhash, passphrase, digest_out, color, report,
        mkflash, flashsize, outdir;
    std::vector<std::string> flashpart;             // --flashpart NAME=PATH, each occurrence
    bool releasenote = false;                       // true when --releasenote was given
    bool show_secrets = false;
    bool quiet = false;
    bool version = false;
    std::optional<int> pkhash_slot;                 // 0..3
    std::optional<std::vector<long long>> pkhash_slot_revoke;
};

// Present means given with a non-empty value.
inline bool present(const OptText& o) { return o.has_value() && !o->empty(); }
// Switch-like options act only on the exact lower-case value.
inline bool is_value(const OptText& o, std::string_view v) { return o.has_value() && *o == v; }
inline bool is_true(const OptText& o) { return is_value(o, "true"); }

// Parses argv. -h/--help prints the help and throws RunExit(0); a usage error
// prints the usage and an error line on standard error and throws RunExit(2).
Options parse_command_line(int argc, const char* const* argv);
// The program's name as the usage lines show it ("qmpost" when argv[0] says nothing).
std::string program_name(int argc, const char* const* argv);
// The usage lines that start the help and a usage error.
std::string usage_text(std::string_view program);
// The help text (usage line, description and every option in order).
std::string help_text(std::string_view program);
// Every long option name, in the order of the help.
std::vector<std::string_view> option_names();
// Each option as the help shows it: name, help text, and whether it takes a
// value (and its placeholder, "" for the options without one).
struct OptionSummary {
    std::string_view name;
    std::string_view help;
    std::string metavar;
    FlowSet flows = 0;      // the flows that act on it
    bool original = true;   // one of the options build scripts have always called
    bool secret = false;    // its value is (or may hold) a secret
    bool security = false;  // leaving it out would ship something other than asked
    std::string_view heading;  // the task it belongs to, as the help's heading
    std::string_view more;     // what the help adds after its own text ("" when nothing)
};
// The help's headings, in order.
std::vector<std::string_view> help_headings();
// The exit statuses as the help lists them.
std::string exit_status_text();
std::vector<OptionSummary> option_summaries();
// The row of the option named `name` (the full name); nullptr when none.
const OptionSummary* find_option_summary(std::string_view name);

// What the door does with an option given to a flow: it acts; or it is left
// out with a "[Warning] --x is not used by <flow>" line (an original option
// on an original flow, which build scripts may pass as a fixed superset); or
// the run is refused (status 2: an option or flow added beside the original
// command line, or a security option); or it is ignored without a word (the
// release note prints itself whatever else is given).
enum class OptionUse { used, warned, refused, ignored };
OptionUse option_use(const OptionSummary& option, Flow flow);

// The options given on the command line (a text option with a non-empty
// value, a flag, a slot, a repeated option at least once), by full name, in
// the order of the help.
std::vector<std::string_view> given_options(const Options& opts);

}  // namespace qm
