// The door's checks of the options given against the flow chosen: each
// option acts, is warned about or is refused as its row of the option table
// says, and the options that act on the images, on one chip or on the
// checking flows only are refused where they would do nothing.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/settings.h"
#include "libs/chips/catalogue.h"
#include "libs/core/text.h"

namespace qm {

namespace {

// The option that selects a flow other than the one that runs has been told
// about by select_flow already.
bool selects_another_flow(std::string_view name, Flow flow) {
    static constexpr std::pair<std::string_view, Flow> kSelectors[] = {
        {"releasenote", Flow::release_note}, {"checkpartition", Flow::whole_flash_check},
        {"datafile", Flow::user_data},      {"mkflash", Flow::mkflash},
        {"verify", Flow::verify},           {"info", Flow::info},
        {"digest_out", Flow::digest_out}};
    for (const auto& [option, selected] : kSelectors)
        if (option == name) return selected != flow && !(is_original_flow(selected) && is_original_flow(flow));
    return false;
}


// Every option given acts, is warned about or is refused, as its row says.
void check_option_use(const Options& args, Request& r, std::vector<std::string>& problems) {
    for (std::string_view name : given_options(args)) {
        const OptionSummary& option = *find_option_summary(name);
        if (option.secret) r.holds_secrets = true;
        if (selects_another_flow(name, r.flow)) continue;
        switch (option_use(option, r.flow)) {
            case OptionUse::used:
            case OptionUse::ignored: break;
            case OptionUse::warned:
                r.warnings.push_back(fmt::format("[Warning] --{} is not used by {}", name, flow_label(r.flow)));
                break;
            case OptionUse::refused:
                problems.push_back(fmt::format("--{} is not used by {}", name, flow_label(r.flow)));
                break;
        }
    }
}

// Options the table gives the image flow that act on the images only: a
// run with no --imgfile (the efuse-only run) writes the efuse files from the
// efuse options alone, so these would do nothing there. The switches count
// when they are on ("--secp384r1 false" asks for nothing).
void check_efuse_only_options(const Options& args, const Request& r, std::vector<std::string>& problems) {
    if (r.flow != Flow::image || present(args.imgfile)) return;
    const std::pair<std::string_view, bool> image_only[] = {
        {"key", present(args.key)},
        {"iv", present(args.iv)},
        {"xtsmode", present(args.xtsmode)},
        {"publickey", present(args.publickey)},
        {"privatekey", present(args.privatekey)},
        {"publickey_str", present(args.publickey_str)},
        {"privatekey_str", present(args.privatekey_str)},
        {"passphrase", present(args.passphrase)},
        {"imgfile_sign", present(args.imgfile_sign)},
        {"publickey_sign", present(args.publickey_sign)},
        {"publickey_hash_sign", present(args.publickey_hash_sign)},
        {"secp384r1", switch_on(args.secp384r1)},
        {"appkeys", switch_on(args.appkeys) || switch_on(args.appkeys, "shared")},
        {"fw_append_pkh", switch_on(args.fw_append_pkh)},
        {"pkh192", switch_on(args.pkh192)},
        {"pkh_to_flash_otp", switch_on(args.pkh_to_flash_otp)},
        {"pkhash_slot", args.pkhash_slot.has_value()},
    };
    for (const auto& [name, given] : image_only)
        // A malformed IV keeps the start-up check's own error and status.
        if (given && !(name == "iv" && iv_problem(*args.iv)))
            problems.push_back(fmt::format("--{} is not used by an efuse-only run (no --imgfile): it acts on the "
                                           "images a build run signs and encrypts",
                                           name));
}

// The key hash placement options act on one chip each (its efuse layout
// has the field): elsewhere the efuse files would come out as without them.
void check_chip_options(const Options& args, const Request& r, std::vector<std::string>& problems) {
    if (!args.chipname) return;
    const Chip* chip = find_chip(lower_case(*args.chipname));
    if (!chip) return;  // told by the chip check
    const bool efuse_only = r.flow == Flow::image && !present(args.imgfile);
    const struct {
        std::string_view name;
        bool given;
        std::string_view chip;
    } placement[] = {
        {"pkhash_slot", args.pkhash_slot.has_value() && !efuse_only, "qm530"},
        {"pkhash_slot_revoke", args.pkhash_slot_revoke.has_value(), "qm530"},
        {"pkh_to_flash_otp", switch_on(args.pkh_to_flash_otp) && !efuse_only, "qm520"},
        {"pkh192", switch_on(args.pkh192) && !efuse_only, "qm520"},
    };
    for (const auto& p : placement)
        if (p.given && chip->name != p.chip &&
            option_use(*find_option_summary(p.name), r.flow) == OptionUse::used)
            problems.push_back(fmt::format("--{} is not used on {}", p.name, chip->name));
}

// The checking flows are new: a chip name or an IV outside its set is a
// usage error there (the build run keeps its start-up errors and status).
void check_inspect_values(const Options& args, const Request& r, std::vector<std::string>& problems) {
    if (r.flow != Flow::verify && r.flow != Flow::info && r.flow != Flow::whole_flash_check) return;
    if (present(args.chipname) && !find_chip(lower_case(*args.chipname))) {
        std::string known;
        for (const std::string& name : accepted_chip_names()) known += (known.empty() ? "" : ", ") + name;
        problems.push_back("argument --chipname: invalid choice: '" + *args.chipname + "' (choose from " + known + ")");
    }
    if (r.flow == Flow::verify && present(args.iv))
        if (auto problem = iv_problem(*args.iv)) problems.push_back("argument --iv: " + *problem);
}

}  // namespace

void check_options_for_flow(const Options& args, Request& r, std::vector<std::string>& problems) {
    check_option_use(args, r, problems);
    check_efuse_only_options(args, r, problems);
    check_chip_options(args, r, problems);
    check_inspect_values(args, r, problems);
}

}  // namespace qm
