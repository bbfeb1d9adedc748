#include "driver/settings.h"

#include "driver/file_resolution.h"
#include "driver/key_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "driver/run_exit.h"

#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_map.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"

namespace qm {

namespace {

AccessMode access_mode(const OptText& option) {
    if (switch_on(option, "pswd")) return AccessMode::password;
    if (switch_on(option, "close")) return AccessMode::closed;
    return AccessMode::unchanged;
}

}  // namespace

bool switch_on(const OptText& option, std::string_view acting_value) { return is_value(option, acting_value); }

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A switch acts only on its exact values. The values below leave it as it is
// (builds that pass an "off" value keep working); anything else is a mistake
// that would otherwise go unnoticed into one-time-programmable fuses.
struct SwitchRule {
    OptText Options::*field;
    std::string_view name;
    std::vector<std::string_view> acting;
    std::vector<std::string_view> leaving;  // compared ignoring case
};

const std::vector<SwitchRule>& switch_rules() {
    static const std::vector<std::string_view> off = {"false", "0", "no", "off"};
    static const std::vector<SwitchRule> rules = [] {
        std::vector<SwitchRule> r;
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
        std::vector<std::string_view> open_or_off = off;
        open_or_off.push_back("open");
        r.push_back({&Options::edbg_mode, "edbg_mode", {"pswd", "close"}, open_or_off});
        r.push_back({&Options::eisp_mode, "eisp_mode", {"pswd", "close"}, open_or_off});
        return r;
    }();
    return rules;
}

std::string joined(const std::vector<std::string_view>& values) {
    std::string out;
    for (std::string_view v : values) out += (out.empty() ? "" : ", ") + std::string(v);
    return out;
}

}  // namespace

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

std::optional<std::string> switch_value_problem(const Options& args) {
    for (const SwitchRule& rule : switch_rules()) {
        const OptText& value = args.*rule.field;
        if (!present(value)) continue;
        if (std::find(rule.acting.begin(), rule.acting.end(), *value) != rule.acting.end()) continue;
        if (std::any_of(rule.leaving.begin(), rule.leaving.end(),
                        [&](std::string_view v) { return same_ignoring_case(v, *value); }))
            continue;
        return fmt::format("argument --{}: invalid value '{}' (acts on: {}; leaves it unchanged: {})", rule.name,
                           *value, joined(rule.acting), joined(rule.leaving));
    }
    if (present(args.eflash_pdelay)) {
        const std::string& t = *args.eflash_pdelay;
        if (t.size() != 1 || t[0] < '0' || t[0] > '3')
            return fmt::format("argument --eflash_pdelay: invalid value '{}' (0, 1, 2 or 3)", t);
    }
    return std::nullopt;
}

BoardRunSettings decode_board_run(const Options& args) {
    BoardRunSettings s;
    auto path = [](const OptText& option) -> std::optional<std::string> {
        if (!present(option)) return std::nullopt;
        return *option;
    };
    if (present(args.imgfile)) s.images = remove_quotes(*args.imgfile);
    if (present(args.brdcfgdir)) s.board_dir = remove_quotes(*args.brdcfgdir);
    s.partition_file = path(args.ptfile);
    s.dts_file = path(args.dtsfile);
    s.boot2_file = path(args.boot2file);
    s.mfg_file = path(args.mfgfile);
    s.app_ignored = switch_on(args.appignore);
    s.boot2_ignored = switch_on(args.boot2ignore);
    s.mfg_ignored = switch_on(args.mfgignore);
    s.chipname_as_typed = args.chipname.value_or("");
    s.cpu_id = args.cpuid;
    s.external_signature = external_signature_given(args);
    return s;
}

bool image_security_asked(const Options& args) {
    return present(args.privatekey) || present(args.privatekey_str) || present(args.publickey) ||
           present(args.publickey_str) || present(args.key) || present(args.iv) || external_signature_given(args);
}

bool external_signature_given(const Options& args) {
    return present(args.imgfile_sign) && present(args.publickey_sign) && present(args.publickey_hash_sign);
}

EncryptionSettings decode_encryption(const Options& args) {
    EncryptionSettings e;
    if (present(args.key)) {
        Bytes key;
        // The key is a secret: the message says what is wrong, never what was typed.
        const Secret text = resolve_secret(*args.key, "--key");
        if (!try_bytes_from_hex(text.reveal(), key)) fail_error_line("AES key (--key) is not hex text");
        e.key = std::move(key);
    }
    if (present(args.iv)) {
        Bytes iv;
        if (!try_bytes_from_hex(*args.iv, iv) || iv.size() != 16)
            fail_error_line("AES IV is not 32 hex digits: \"" + *args.iv + "\"");
        e.iv = std::move(iv);
    }
    if (present(args.xtsmode)) {
        const std::string& t = *args.xtsmode;
        bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        size_t nz = t.find_first_not_of('0');
        if (!digits || (nz != std::string::npos && t.substr(nz) != "1"))
            fail_error_line("XTS mode must be 0 or 1, not \"" + t + "\"");
        e.xts = nz != std::string::npos;
    }
    return e;
}

ImageSettings decode_image_settings(const Options& args, const Chip& chip) {
    ImageSettings s;
    SigningSettings& sign = s.signing;
    // Files first; a key given as a string wins over a file for the same key.
    if (present(args.passphrase)) sign.passphrase = resolve_secret(*args.passphrase, "--passphrase");
    if (present(args.privatekey) && is_pkcs11_uri(*args.privatekey))
        sign.token_key = TokenKeyRef{*args.privatekey, sign.passphrase};  // --passphrase gives the PIN
    else if (present(args.privatekey)) {
        sign.private_key = KeyText{read_text_file(*args.privatekey), *args.privatekey};
        sign.key_origin = "PEM file " + *args.privatekey;
    }
    if (present(args.publickey)) sign.public_key = KeyText{read_text_file(*args.publickey), *args.publickey};
    if (present(args.privatekey_str)) {
        const Secret body = resolve_secret(*args.privatekey_str, "--privatekey_str");
        sign.private_key = KeyText{pem_from_key_text(body.reveal(), kPrivateKeyPemLabel), "--privatekey_str"};
        sign.key_origin = "--privatekey_str" + secret_origin(*args.privatekey_str);
        sign.token_key.reset();
    }
    if (sign.private_key && !sign.passphrase && private_key_needs_passphrase(*sign.private_key))
        sign.passphrase = prompt_passphrase(sign.private_key->source);
    if (present(args.publickey_str))
        sign.public_key = KeyText{pem_from_key_text(*args.publickey_str, kPublicKeyPemLabel), "--publickey_str"};
    // The earlier family has no external-signature path and ignores the three
    // texts, so they are decoded for the later family only.
    if (chip.later() && external_signature_given(args)) {
        sign.external = ExternalSignature{decode_base64(*args.imgfile_sign, "--imgfile_sign"),
                                          decode_base64(*args.publickey_sign, "--publickey_sign"),
                                          decode_base64(*args.publickey_hash_sign, "--publickey_hash_sign")};
    }
    sign.secp384r1 = switch_on(args.secp384r1);
    sign.append_pk_hash = switch_on(args.fw_append_pkh);
    // An IV without a key means the key did not arrive (an unset variable,
    // say): the image must not silently stay plain.
    if (present(args.iv) && !present(args.key)) fail_error_line("AES key not given (--iv was given without --key)");
    s.encryption = decode_encryption(args);
    s.app_keys = switch_on(args.appkeys, "shared") ? AppKeys::shared
                 : switch_on(args.appkeys)         ? AppKeys::separate
                                                   : AppKeys::off;
    s.pk_hash_192 = switch_on(args.pkh192);
    if (present(args.hd_append)) s.header_append = read_file(*args.hd_append);
    return s;
}

EfuseSettings decode_efuse_settings(const Options& args, const Chip& chip, const Config& config) {
    EfuseSettings s;
    EfuseSwitches& sw = s.switches;
    sw.debug_mode = access_mode(args.edbg_mode);
    sw.isp_mode = access_mode(args.eisp_mode);
    sw.jtag_close = switch_on(args.ejtag_close);
    sw.remove_sb = switch_on(args.ermsb);
    sw.hbn_sign = switch_on(args.ehbn_sign);
    sw.hbn_jump_off = switch_on(args.ehbn_jump, "false");
    sw.anti_rollback = switch_on(args.eanti_rollback);
    sw.keep_debug_closed = switch_on(args.ekeep_dbg_closed);
    if (present(args.epswd)) {
        Bytes pswd;
        // The password is not repeated in the message.
        if (!try_bytes_from_hex(*args.epswd, pswd))
            fail("--epswd: the debug password is not hexadecimal text (two hex digits per byte)");
        sw.debug_password = std::move(pswd);
    }
    if (present(args.eflash_pdelay)) {
        // The command line refuses anything else before a flow runs.
        const std::string& t = *args.eflash_pdelay;
        if (t.size() != 1 || t[0] < '0' || t[0] > '3') fail("--eflash_pdelay: \"" + t + "\" is not 0, 1, 2 or 3");
        sw.flash_power_delay = static_cast<uint32_t>(t[0] - '0');
    }
    if (present(args.edata)) sw.edata = parse_edata(*args.edata, chip.efuse.map_size);
    s.pk_hash.trim_to_192 = switch_on(args.pkh192);
    s.pk_hash.to_flash_otp = switch_on(args.pkh_to_flash_otp);
    s.pk_hash.slot = args.pkhash_slot;
    s.pk_hash.revoked_slots = args.pkhash_slot_revoke;
    if (present(args.edatafile_in)) s.data_file_in = *args.edatafile_in;
    s.protection = efuse_protection(config);
    return s;
}

EfuseProtection efuse_protection(const Config& config) {
    return {config.security_key, config.security_iv, config.security_source};
}

EfuseFileFlowSettings decode_efuse_file_flow(const Options& args) {
    if (!present(args.edatafile_in)) fail("--edatafile_in: no efuse data file given for --dump_data/--add_pincode");
    EfuseFileFlowSettings s;
    s.data_file = *args.edatafile_in;
    s.dump = switch_on(args.dump_data);
    s.add_pincode = switch_on(args.add_pincode);
    if (present(args.pincode)) s.pincode = resolve_secret(*args.pincode, "--pincode").reveal();
    return s;
}

UserDataSettings decode_user_data_settings(const Options& args, const Chip& chip) {
    if (!present(args.key) || !present(args.iv)) fail_error_line("No input key");
    EncryptionSettings encryption = decode_encryption(args);
    UserDataSettings s;
    s.xts = encryption.xts;
    s.key = std::move(*encryption.key);
    if (s.key.size() != 16 && s.key.size() != 24 && s.key.size() != 32)
        fail_error_line("Key length error", "The AES key (--key) must be 16, 24 or 32 bytes: 32, 48 or 64 hex digits.");
    if (s.xts && s.key.size() != 32) fail_error_line("XTS mode key length error");
    s.iv = std::move(*encryption.iv);
    if (!present(args.datafile)) fail("--datafile: no user data file given");
    s.data_file = *args.datafile;
    if (present(args.keyoffset)) s.key_offset = parse_key_offset(*args.keyoffset, s.key.size(), chip.efuse.map_size);
    return s;
}

InspectSettings decode_inspect_settings(const Options& args, const std::string& path) {
    InspectSettings s;
    s.path = path;
    if (args.format && *args.format != "text") {
        if (*args.format != "json")
            throw RunExit(2, "qmpost: error: --format must be text or json, not \"" + *args.format + "\"");
        s.format = ReportFormat::json;
    }
    if (present(args.trust_publickey)) {
        const std::string& t = *args.trust_publickey;
        std::error_code ec;
        if (std::filesystem::is_regular_file(t, ec))
            s.trusted_public_key = KeyText{read_text_file(t), t};
        else
            s.trusted_public_key = KeyText{pem_from_key_text(t, kPublicKeyPemLabel), "--trust_publickey"};
    }
    if (present(args.trust_efuse)) s.trust_efuse = *args.trust_efuse;
    if (present(args.trust_pkhash)) {
        Bytes hash;
        if (!try_bytes_from_hex(*args.trust_pkhash, hash) || (hash.size() != 24 && hash.size() != 32 && hash.size() != 48))
            throw RunExit(2, "qmpost: error: --trust_pkhash must be the hex of a 24-, 32- or 48-byte public key hash, not \"" +
                                 *args.trust_pkhash + "\"");
        s.trusted_pk_hash = std::move(hash);
    }
    if (present(args.pincode)) s.pincode = resolve_secret(*args.pincode, "--pincode").reveal();
    s.encryption = decode_encryption(args);
    s.show_secrets = args.show_secrets;
    return s;
}

OutputSettings decode_output_settings(const Options& args) {
    OutputSettings s;
    if (args.color) {
        if (*args.color == "auto") s.colour = ColourChoice::automatic;
        else if (*args.color == "always") s.colour = ColourChoice::always;
        else if (*args.color == "never") s.colour = ColourChoice::never;
        else
            throw RunExit(2, "qmpost: error: argument --color: invalid choice: '" + *args.color +
                                 "' (choose from 'auto', 'always', 'never')");
    }
    s.quiet = args.quiet;
    if (args.report) {
        if (args.report->empty()) throw RunExit(2, "qmpost: error: argument --report: empty file name");
        s.report = *args.report;
    }
    return s;
}

}  // namespace qm
