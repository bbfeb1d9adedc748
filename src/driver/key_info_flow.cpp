/*
 * Shows a signing key for --info, taken from a PEM file, an env: variable or a PKCS#11 token.
 * run_key_info_flow first refuses the options that act only on images or efuse files, then picks
 * the source: a pkcs11 URI opens a token signer, while file bytes or an environment value go
 * through describe_pem_key. Each path yields an ArtifactInfo, which is printed as text or JSON
 * before a failed check ends the run through fail_reported. A PEM key that cannot be read becomes
 * a described unreadable key rather than an exception, while usage mistakes throw UsageProblems,
 * tagged "info" in JSON mode.
 */
#include "driver/key_info_flow.h"

#include "driver/artifact_render.h"
#include "driver/key_sources.h"
#include "driver/report_render.h"
#include "driver/run_exit.h"
#include "libs/board/key_info.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/keys/signer.h"

namespace qm {

namespace {

[[noreturn]] void usage_error(const InspectSettings& settings, const std::string& problem) {
    // The second argument is "info" only when the report format is JSON, and empty otherwise, the
    // same as in the --info flow for other files.
    throw UsageProblems("qmpost: error: " + problem, settings.format == ReportFormat::json ? "info" : "");
}

// The options of --info that act on other files only.
void refuse_file_options(const InspectSettings& s, const std::string& name) {
    auto refuse = [&](bool given, const char* option, const char* why) {
        if (given) usage_error(s, std::string(option) + " is not used by --info on the key " + name + ": " + why);
    };
    refuse(s.trusted_public_key.has_value(), "--trust_publickey", "it is an anchor for images");
    refuse(s.trust_efuse.has_value(), "--trust_efuse", "it is an anchor for images");
    refuse(s.trusted_pk_hash.has_value(), "--trust_pkhash", "it is an anchor for images");
    refuse(s.pincode.has_value(), "--pincode", "it opens efuse files");
    refuse(s.show_secrets, "--show_secrets", "the private value of a key is never shown");
}

std::string without_error_prefix(std::string message) {
    constexpr std::string_view prefix = "[Error] ";
    // rfind with position 0 tests the start only: "[Error] bad curve" becomes "bad curve", while a
    // message holding the prefix further in is kept whole.
    if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
    return message;
}

ArtifactInfo describe_token_key(Context& ctx, const Chip* chip, const InspectSettings& s) {
    TokenKeyRef ref{s.path, std::nullopt};
    if (s.passphrase) ref.pin = resolve_secret(*s.passphrase, "--passphrase");  // the PIN, as for signing
    // The report is the whole of standard output: what the token code says
    // on the way (the module it loaded) goes into the report, or to the log
    // before the error when the token cannot be used.
    LineBuffer lines;
    std::unique_ptr<Signer> signer;
    // The buffered token output goes to the log only when opening fails, before the rethrow; on
    // success it is added to the report below as "token" fields.
    try {
        signer = open_token_signer(lines, ref);
    } catch (const Error&) {
        lines.tell(ctx);
        throw;
    }
    // A token key's origin has size 0 and its last field true, the value a private PEM key gets.
    ArtifactInfo info = describe_signing_key(signer->public_key(), {signer->source(), 0, true}, chip);
    for (const LogLine& l : lines.lines) info.fields.push_back({"token", l.text, ""});
    return info;
}

ArtifactInfo describe_pem_key(const Chip* chip, const InspectSettings& s, std::string pem, const std::string& name) {
    const ByteView bytes(reinterpret_cast<const uint8_t*>(pem.data()), pem.size());
    const bool is_public = is_pem_public_key(bytes);
    // The last field is true for a private key, and the size is that of the PEM text.
    KeyOrigin origin{name, pem.size(), !is_public};
    KeyText key{std::move(pem), name};
    std::optional<Secret> passphrase;
    if (!is_public) {
        const bool encrypted = private_key_needs_passphrase(key);
        // A passphrase for an unencrypted private key is a usage error; an encrypted key without
        // --passphrase is asked for on the terminal instead.
        if (s.passphrase && !encrypted)
            usage_error(s, "--passphrase is not used by --info on the key " + name + ": it is not encrypted");
        if (s.passphrase) passphrase = resolve_secret(*s.passphrase, "--passphrase");
        else if (encrypted) passphrase = prompt_passphrase(name);
    } else if (s.passphrase) {
        usage_error(s, "--passphrase is not used by --info on the public key " + name);
    }
    try {
        if (is_public) return describe_signing_key(EcKey::read_public(key), origin, chip);
        // A null passphrase is passed for an unencrypted private key.
        const std::string* pass = passphrase ? &passphrase->reveal() : nullptr;
        return describe_signing_key(EcKey::read_private(key, pass), origin, chip);
    } catch (const Error& e) {
        // A key that cannot be read becomes a description instead of an error, so the report is
        // still printed and the run then ends with status 1.
        return describe_unreadable_key(origin, without_error_prefix(e.message()));
    }
}

// env:NAME holds PEM text, or the bare base64 body of a private key
// (--privatekey_str) or of a public key (--publickey_str).
std::string pem_from_environment(const InspectSettings& s) {
    // "--info" is the option name that any env: or file: error message shows.
    const Secret value = resolve_secret(s.path, "--info");
    const std::string& text = value.reveal();
    const ByteView bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (is_pem_key_text(bytes)) return text;
    // Text that is not PEM is first wrapped as a private key; if read_private accepts it, that PEM
    // is kept, and on any Error the same text is wrapped as a public key, whose readability
    // describe_pem_key checks later.
    KeyText as_private{pem_from_key_text(text, kPrivateKeyPemLabel), s.path};
    try {
        EcKey::read_private(as_private);
        return std::move(as_private.pem);
    } catch (const Error&) {
        return pem_from_key_text(text, kPublicKeyPemLabel);
    }
}

}  // namespace

bool names_key_source(const std::string& path) { return path.rfind("env:", 0) == 0 || is_pkcs11_uri(path); }

bool is_key_file(ByteView data) { return is_pem_key_text(data); }

void run_key_info_flow(Context& ctx, const Chip* chip, const InspectSettings& settings, const Bytes* file) {
    const std::string& path = settings.path;
    // Messages name the token by the URI as uri_without_pins returns it, not by the raw --info
    // value.
    const std::string name = is_pkcs11_uri(path) ? uri_without_pins(path) : path;
    refuse_file_options(settings, name);
    ArtifactInfo info;
    // The source is chosen in this order: a pkcs11 URI first, then file bytes, then the env:
    // value.
    if (is_pkcs11_uri(path)) info = describe_token_key(ctx, chip, settings);
    else if (file) info = describe_pem_key(chip, settings, std::string(file->begin(), file->end()), name);
    else info = describe_pem_key(chip, settings, pem_from_environment(settings), name);
    print_report(settings.format == ReportFormat::json ? info_report_json(info) : info_report_text(info));
    if (!info.passed()) fail_reported();
}

void refuse_key_options_on_other_files(const InspectSettings& settings) {
    if (settings.passphrase)
        usage_error(settings, "--passphrase is not used by --info on " + settings.path +
                                  ": it opens an encrypted private key or a token, and the file is neither");
}

}  // namespace qm
