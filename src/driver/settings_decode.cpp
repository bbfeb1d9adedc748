// The decoders of the request's parts, run when a flow needs them: they read
// key files and secrets, and fail with status 1 as the flows always have.
// What they read is an input of the run, never one of its outputs, so they
// read the files as they are on disk.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "driver/key_sources.h"
#include "driver/run_exit.h"
#include "driver/settings.h"
#include "libs/chips/efuse_map.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/keys/ec_key.h"
#include "libs/keys/external_signature.h"
#include "libs/keys/signer.h"

namespace qm {

std::optional<std::string> iv_problem(const std::string& iv, bool hex_too) {
    if (iv.size() != 32) return "AES IV length error";
    if (iv.substr(24) != "00000000") return "AES IV should end with 00000000";
    Bytes bytes;
    if (hex_too && !try_bytes_from_hex(iv, bytes)) return "AES IV is not 32 hex digits: \"" + iv + "\"";
    return std::nullopt;
}

void check_iv_form(const std::string& iv) {
    if (auto problem = iv_problem(iv, false)) fail_error_line(*problem);
}

EncryptionSettings decode_encryption(const EncryptionRequest& request) {
    EncryptionSettings e;
    if (request.key_source) {
        Bytes key;
        // The key is a secret: the message says what is wrong, never what was typed.
        const Secret text = resolve_secret(*request.key_source, "--key");
        if (!try_bytes_from_hex(text.reveal(), key)) fail_error_line("AES key (--key) is not hex text");
        e.key = std::move(key);
    }
    if (request.iv) {
        if (auto problem = iv_problem(*request.iv)) fail_error_line(*problem);
        Bytes iv;
        try_bytes_from_hex(*request.iv, iv);
        e.iv = std::move(iv);
    }
    if (request.xts) {
        const std::string& t = *request.xts;
        bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        size_t nz = t.find_first_not_of('0');
        if (!digits || (nz != std::string::npos && t.substr(nz) != "1"))
            fail_error_line("XTS mode must be 0 or 1, not \"" + t + "\"");
        e.xts = nz != std::string::npos;
        e.xts_given = true;
    }
    return e;
}

ImageSettings decode_image_settings(const ImageRequest& request, const Chip& chip) {
    ImageSettings s;
    SigningSettings& sign = s.signing;
    const SigningRequest& given_keys = request.signing;
    // Files first; a key given as a string wins over a file for the same key.
    if (given_keys.passphrase) sign.passphrase = resolve_secret(*given_keys.passphrase, "--passphrase");
    if (given_keys.private_key && is_pkcs11_uri(*given_keys.private_key))
        sign.token_key = TokenKeyRef{*given_keys.private_key, sign.passphrase};  // --passphrase gives the PIN
    else if (given_keys.private_key) {
        sign.private_key = KeyText{read_key_file(nullptr, *given_keys.private_key), *given_keys.private_key};
        sign.key_origin = "PEM file " + *given_keys.private_key;
    }
    if (given_keys.public_key_file)
        sign.public_key = KeyText{read_key_file(nullptr, *given_keys.public_key_file), *given_keys.public_key_file};
    if (given_keys.private_key_text) {
        const Secret body = resolve_secret(*given_keys.private_key_text, "--privatekey_str");
        sign.private_key = KeyText{pem_from_key_text(body.reveal(), kPrivateKeyPemLabel), "--privatekey_str"};
        sign.key_origin = "--privatekey_str" + secret_origin(*given_keys.private_key_text);
        sign.token_key.reset();
    }
    if (sign.private_key && !sign.passphrase && private_key_needs_passphrase(*sign.private_key))
        sign.passphrase = prompt_passphrase(sign.private_key->source);
    if (given_keys.public_key_text)
        sign.public_key = KeyText{pem_from_key_text(*given_keys.public_key_text, kPublicKeyPemLabel), "--publickey_str"};
    // The earlier family has no external-signature path and ignores the three
    // texts, so they are decoded for the later family only.
    if (chip.later() && given_keys.external_signature) {
        const auto& texts = *given_keys.external_signature;
        sign.external = ExternalSignature{decode_base64(texts[0], "--imgfile_sign"),
                                          decode_base64(texts[1], "--publickey_sign"),
                                          decode_base64(texts[2], "--publickey_hash_sign")};
    }
    sign.secp384r1 = given_keys.secp384r1;
    sign.append_pk_hash = given_keys.append_pk_hash;
    // An IV without a key means the key did not arrive (an unset variable,
    // say): the image must not silently stay plain.
    if (request.encryption.iv && !request.encryption.key_source)
        fail_error_line("AES key not given (--iv was given without --key)");
    s.encryption = decode_encryption(request.encryption);
    s.app_keys = request.app_keys;
    s.pk_hash_192 = request.pk_hash_192;
    if (request.header_append) s.header_append = read_input_file(nullptr, *request.header_append, kHeaderAppendLimit);
    return s;
}

EfuseSettings decode_efuse_settings(const EfuseRequest& request, const Chip& chip, const Config& config) {
    EfuseSettings s;
    s.switches = request.switches;
    EfuseSwitches& sw = s.switches;
    if (request.debug_password) {
        Bytes pswd;
        // The password is not repeated in the message.
        if (!try_bytes_from_hex(*request.debug_password, pswd))
            fail("--epswd: the debug password is not hexadecimal text (two hex digits per byte)");
        sw.debug_password = std::move(pswd);
    }
    if (request.flash_power_delay) {
        // The door refuses anything else before a flow runs.
        const std::string& t = *request.flash_power_delay;
        if (t.size() != 1 || t[0] < '0' || t[0] > '3') fail("--eflash_pdelay: \"" + t + "\" is not 0, 1, 2 or 3");
        sw.flash_power_delay = static_cast<uint32_t>(t[0] - '0');
    }
    if (request.edata) sw.edata = parse_edata(*request.edata, chip.efuse.map_size);
    s.pk_hash = request.pk_hash;
    if (request.data_file_in) s.data_file_in = *request.data_file_in;
    s.protection = efuse_protection(config);
    return s;
}

EfuseProtection efuse_protection(const Config& config) {
    return {config.security_key, config.security_iv, config.security_source};
}

EfuseFileFlowSettings decode_efuse_file_flow(const EfuseFileRequest& request) {
    if (!request.data_file) fail("--edatafile_in: no efuse data file given for --dump_data/--add_pincode");
    EfuseFileFlowSettings s;
    s.data_file = *request.data_file;
    s.dump = request.dump;
    s.add_pincode = request.add_pincode;
    if (request.pincode) s.pincode = resolve_secret(*request.pincode, "--pincode").reveal();
    return s;
}

UserDataSettings decode_user_data_settings(const UserDataRequest& request, const Chip& chip) {
    if (!request.encryption.key_source || !request.encryption.iv) fail_error_line("No input key");
    EncryptionSettings encryption = decode_encryption(request.encryption);
    UserDataSettings s;
    s.xts = encryption.xts;
    s.key = std::move(*encryption.key);
    if (s.key.size() != 16 && s.key.size() != 24 && s.key.size() != 32)
        fail_error_line("Key length error", "The AES key (--key) must be 16, 24 or 32 bytes: 32, 48 or 64 hex digits.");
    if (s.xts && s.key.size() != 32) fail_error_line("XTS mode key length error");
    s.iv = std::move(*encryption.iv);
    if (!request.data_file) fail("--datafile: no user data file given");
    s.data_file = *request.data_file;
    if (request.key_offset) s.key_offset = parse_key_offset(*request.key_offset, s.key.size(), chip.efuse.map_size);
    return s;
}

BoardRunSettings decode_board_run(const BoardRunRequest& request, const Chip& chip, const Config& config) {
    BoardRunSettings s = request.board;
    s.efuse = decode_efuse_settings(request.efuse, chip, config);
    s.image_settings = [image = request.image, &chip] { return decode_image_settings(image, chip); };
    return s;
}

namespace {

// The base64 body of a public key (a P-256 key is 124 characters): anything
// shorter, or with a character base64 does not use ("keys/pub.pem"), is a
// file name.
bool looks_like_key_text(std::string_view t) {
    if (t.size() < 64) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '\n';
    });
}

}  // namespace

InspectSettings decode_inspect_settings(const InspectRequest& request) {
    InspectSettings s;
    s.path = request.path;
    s.format = request.format;
    if (request.trust_publickey) {
        const std::string& t = *request.trust_publickey;
        std::error_code ec;
        if (std::filesystem::is_regular_file(t, ec))
            s.trusted_public_key = KeyText{read_key_file(nullptr, t), t};
        else if (std::filesystem::exists(t, ec))
            fail(t + ": not a regular file");  // a FIFO or a device is never read as a key, nor taken for key text
        else if (!looks_like_key_text(t))
            read_key_file(nullptr, t);  // a file name that names nothing: "<path>: cannot read: <reason>"
        else
            s.trusted_public_key = KeyText{pem_from_key_text(t, kPublicKeyPemLabel), "--trust_publickey"};
    }
    s.trust_efuse = request.trust_efuse;
    s.trusted_pk_hash = request.trust_pkhash;
    if (request.pincode) s.pincode = resolve_secret(*request.pincode, "--pincode").reveal();
    s.encryption = decode_encryption(request.encryption);
    s.show_secrets = request.show_secrets;
    s.passphrase = request.passphrase;
    return s;
}

}  // namespace qm
