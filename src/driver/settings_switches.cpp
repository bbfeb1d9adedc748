// The switch-like options: the values that act, the values that leave a
// switch as it is, and the usage problem of any other value.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "driver/settings.h"

namespace qm {

// Returns what is_value decides for this option and acting value; the checks on the values given
// are kept apart, in switch_value_problems below.
bool switch_on(const OptText& option, std::string_view acting_value) { return is_value(option, acting_value); }

namespace {

// Lengths are compared first, so std::equal never reads past b. Each char goes through unsigned
// char because std::tolower on a negative char is undefined; "OFF" and "off" match, "off " and
// "off" do not.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A switch acts only on its exact values. The values below leave it as it is
// (builds that pass an "off" value keep working); anything else is a mistake
// that would otherwise go unnoticed into one-time-programmable fuses.
struct SwitchRule {
    // Pointer to the Options member this rule reads; switch_value_problems applies it with
    // args.*field.
    OptText Options::*field;
    std::string_view name;
    // Matched exactly, with case counting: "TRUE" does not act on a plain true switch, and it is
    // not in the "off" list either, so it is reported as a problem.
    std::vector<std::string_view> acting;
    std::vector<std::string_view> leaving;  // compared ignoring case
};

// Built once on the first call (a function-local static, which C++ initialises only once even
// across threads) and then shared by option_choices and switch_value_problems.
const std::vector<SwitchRule>& switch_rules() {
    static const std::vector<std::string_view> off = {"false", "0", "no", "off"};
    static const std::vector<SwitchRule> rules = [] {
        std::vector<SwitchRule> r;
        // Every switch added through this lambda acts on "true" alone and leaves itself unchanged
        // for the four "off" spellings.
        auto true_switch = [&](OptText Options::*field, std::string_view name) {
            r.push_back({field, name, {"true"}, off});
        };
        true_switch(&Options::dump_data, "dump_data");
        true_switch(&Options::add_pincode, "add_pincode");
        true_switch(&Options::fw_append_pkh, "fw_append_pkh");
        true_switch(&Options::secp384r1, "secp384r1");
        true_switch(&Options::ejtag_close, "ejtag_close");
        true_switch(&Options::ermsb, "ermsb");
        true_switch(&Options::ehbn_sign, "ehbn_sign");
        true_switch(&Options::eanti_rollback, "eanti_rollback");
        true_switch(&Options::ekeep_dbg_closed, "ekeep_dbg_closed");
        true_switch(&Options::appignore, "appignore");
        true_switch(&Options::boot2ignore, "boot2ignore");
        true_switch(&Options::mfgignore, "mfgignore");
        true_switch(&Options::pkh192, "pkh192");
        true_switch(&Options::pkh_to_flash_otp, "pkh_to_flash_otp");
        r.push_back({&Options::appkeys, "appkeys", {"true", "shared"}, off});
        // Turning the hbn jump off is what acts; "true" keeps it on.
        r.push_back({&Options::ehbn_jump, "ehbn_jump", {"false"}, {"true"}});
        // A copy of the "off" list plus "open", so "OPEN" or "No" leave these two modes unchanged
        // while only "pswd" and "close" act.
        std::vector<std::string_view> open_or_off = off;
        open_or_off.push_back("open");
        r.push_back({&Options::edbg_mode, "edbg_mode", {"pswd", "close"}, open_or_off});
        r.push_back({&Options::eisp_mode, "eisp_mode", {"pswd", "close"}, open_or_off});
        return r;
    }();
    return rules;
}

// Lists the values with ", " between them: {"true", "shared"} gives "true, shared", and an empty
// list gives "".
std::string joined(const std::vector<std::string_view>& values) {
    std::string out;
    for (std::string_view v : values) out += (out.empty() ? "" : ", ") + std::string(v);
    return out;
}

}  // namespace

// The choices of a switch are its acting values, then the values that leave it unchanged; a name
// found in neither the rules nor the three fixed lists gets an empty vector.
std::vector<std::string> option_choices(std::string_view name) {
    for (const SwitchRule& rule : switch_rules())
        if (rule.name == name) {
            std::vector<std::string> values(rule.acting.begin(), rule.acting.end());
            values.insert(values.end(), rule.leaving.begin(), rule.leaving.end());
            return values;
        }
    if (name == "color") return {"auto", "always", "never"};
    if (name == "format") return {"text", "json"};
    if (name == "eflash_pdelay") return {"0", "1", "2", "3"};
    return {};
}

// Collects every problem rather than stopping at the first, in rule order, with eflash_pdelay
// last.
std::vector<std::string> switch_value_problems(const Options& args) {
    std::vector<std::string> problems;
    for (const SwitchRule& rule : switch_rules()) {
        const OptText& value = args.*rule.field;
        // An option that was not given is never a problem.
        if (!present(value)) continue;
        if (std::find(rule.acting.begin(), rule.acting.end(), *value) != rule.acting.end()) continue;
        // Example for ehbn_jump: "True" passes here because the comparison ignores case, while
        // "FALSE" fails both tests and is reported.
        if (std::any_of(rule.leaving.begin(), rule.leaving.end(),
                        [&](std::string_view v) { return same_ignoring_case(v, *value); }))
            continue;
        problems.push_back(fmt::format("argument --{}: invalid value '{}' (acts on: {}; leaves it unchanged: {})",
                                       rule.name, *value, joined(rule.acting), joined(rule.leaving)));
    }
    if (present(args.eflash_pdelay)) {
        const std::string& t = *args.eflash_pdelay;
        // Exactly one character from 0 to 3: "3" passes, while "03" and "4" are reported.
        if (t.size() != 1 || t[0] < '0' || t[0] > '3')
            problems.push_back(fmt::format("argument --eflash_pdelay: invalid value '{}' (0, 1, 2 or 3)", t));
    }
    return problems;
}

// Only the first problem in switch_value_problems' order is returned, and nullopt when there are
// none.
std::optional<std::string> switch_value_problem(const Options& args) {
    std::vector<std::string> problems = switch_value_problems(args);
    if (problems.empty()) return std::nullopt;
    return problems.front();
}

}  // namespace qm
