#include "driver/settings.h"

#include "driver/file_resolution.h"
#include "driver/run_exit.h"

#include <algorithm>

#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_map.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"

namespace qm {

namespace {

// Decimal integer with an optional sign; only its value modulo 4 matters, so
// the digits are reduced as they are read and any length is accepted.
std::optional<uint32_t> decimal_low_bits(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint32_t rest = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        rest = (rest * 10 + static_cast<uint32_t>(c - '0')) % 4;
    }
    return negative ? (4 - rest) % 4 : rest;  // two's complement, as a bit mask sees it
}

AccessMode access_mode(const OptText& option) {
    if (switch_on(option, "pswd")) return AccessMode::password;
    if (switch_on(option, "close")) return AccessMode::closed;
    return AccessMode::unchanged;
}

}  // namespace

bool switch_on(const OptText& option, std::string_view acting_value) { return is_value(option, acting_value); }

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

bool external_signature_given(const Options& args) {
    return present(args.imgfile_sign) && present(args.publickey_sign) && present(args.publickey_hash_sign);
}

EncryptionSettings decode_encryption(const Options& args) {
    EncryptionSettings e;
    if (present(args.key)) {
        Bytes key;
        // The key is a secret: the message says what is wrong, never what was typed.
        if (!try_hexstr_to_bytearray(*args.key, key)) fail_error_line("AES key (--key) is not hex text");
        e.key = std::move(key);
    }
    if (present(args.iv)) {
        Bytes iv;
        if (!try_hexstr_to_bytearray(*args.iv, iv) || iv.size() != 16)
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
    if (present(args.privatekey)) sign.private_key = KeyText{read_text_file(*args.privatekey), *args.privatekey};
    if (present(args.publickey)) sign.public_key = KeyText{read_text_file(*args.publickey), *args.publickey};
    if (present(args.privatekey_str))
        sign.private_key = KeyText{pem_from_key_text(*args.privatekey_str, kPrivateKeyPemLabel), "--privatekey_str"};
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
        if (!try_hexstr_to_bytearray(*args.epswd, pswd))
            fail("--epswd: the debug password is not hexadecimal text (two hex digits per byte)");
        sw.debug_password = std::move(pswd);
    }
    if (present(args.eflash_pdelay)) {
        sw.flash_power_delay = decimal_low_bits(*args.eflash_pdelay);
        if (!sw.flash_power_delay) fail("--eflash_pdelay: \"" + *args.eflash_pdelay + "\" is not a decimal integer");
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

EfuseProtection efuse_protection(const Config& config) { return {config.security_key, config.security_iv}; }

EfuseFileFlowSettings decode_efuse_file_flow(const Options& args) {
    if (!present(args.edatafile_in)) fail("--edatafile_in: no efuse data file given for --dump_data/--add_pincode");
    EfuseFileFlowSettings s;
    s.data_file = *args.edatafile_in;
    s.dump = switch_on(args.dump_data);
    s.add_pincode = switch_on(args.add_pincode);
    if (present(args.pincode)) s.pincode = *args.pincode;
    return s;
}

UserDataSettings decode_user_data_settings(const Options& args, const Chip& chip) {
    if (!present(args.key) || !present(args.iv)) fail_error_line("No input key");
    EncryptionSettings encryption = decode_encryption(args);
    UserDataSettings s;
    s.xts = encryption.xts;
    s.key = std::move(*encryption.key);
    if (s.key.size() != 16 && s.key.size() != 24 && s.key.size() != 32) fail_error_line("Key length error");
    if (s.xts && s.key.size() != 32) fail_error_line("XTS mode key length error");
    s.iv = std::move(*encryption.iv);
    if (!present(args.datafile)) fail("--datafile: no user data file given");
    s.data_file = *args.datafile;
    if (present(args.keyoffset)) s.key_offset = parse_key_offset(*args.keyoffset, s.key.size(), chip.efuse.map_size);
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
