/*
 * Keeps the release history as a fixed list and renders it as the text of the release note.
 * releases() builds the list once, newest release first. release_note_text walks it in that order
 * and writes one numbered block for each release. dump_release_note hands the whole text to the
 * log as a single message.
 */
#include <vector>

#include "driver/version.h"
#include "libs/core/context.h"
#include "libs/core/log.h"

namespace qm {

namespace {

// One release: its version text and its features in the order they are listed.
struct Release {
    std::string_view version;
    std::vector<std::string_view> features;
};

// Newest first; the first entry matches kVersion.
const std::vector<Release>& releases() {
    // A function-local static, built on the first call and kept afterwards; the string_views point
    // at string literals, which last as long as the program.
    static const std::vector<Release> list{
        {"1.5.0",
         {"add --verify: check an image as the boot ROM does, trusted against --trust_publickey, --trust_pkhash or "
          "--trust_efuse",
          "add --info: show the fields of any file qmpost reads or writes, keys hidden unless --show_secrets",
          "add --mkflash, --flashpart, --flashsize: assemble the whole-flash image and check it before writing",
          "--checkpartition checks and reports every part on its own and verifies the signatures it finds",
          "add split signing: --digest_out writes the digest to sign offline, also for encrypted images",
          "add private keys on a PKCS#11 token (pkcs11: URI), encrypted PEM keys with --passphrase, env: and file: "
          "secrets; deterministic ECDSA signatures",
          "add --format json, --report, --quiet, --color, --version and a summary of what the run wrote",
          "a failed run changes no file; usage errors end with status 2 and an option the flow does not use is "
          "refused or warned",
          "add qmpost.exe for Windows, a man page and shell completion"}},
        {"1.4.1", {"rename chipname"}},
        {"1.4.0", {"modify the sign_cfg and pk_hash_revoke position in the efuse of qm530"}},
        {"1.3.9", {"modify the sign_cfg position in the efuse of qm520"}},
        {"1.3.8", {"update qm530 efuse when appkeys=true", "supports pkhash slot selection and revocation"}},
        {"1.3.7", {"replace the former signature and cipher libraries with the OpenSSL-based one"}},
        {"1.3.6", {"add bin.hash and xz.hash"}},
        {"1.3.5", {"support country code in string format"}},
        {"1.3.4", {"add input of imgfile's signature"}},
        {"1.3.3", {"update qm520 pkh to flash otp function"}},
        {"1.3.2", {"update qm530 ram image"}},
        {"1.3.1", {"update qm530 efuse table"}},
        {"1.3.0", {"update app encrypt/sign efuse bit", "update appkeys"}},
        {"1.2.9", {"support protect efusedata.bin using pincode", "add qm530 support"}},
        {"1.2.8", {"fix fw check not support sign and encrypt issue"}},
        {"1.2.7", {"add update dts file support", "add append pk hash to file end support"}},
        {"1.2.6", {"add qm520 support"}},
        {"1.2.5", {"add keep_dbg_closed support", "add password read write lock", "format Error print"}},
        {"1.2.4", {"support efuse data dump"}},
        {"1.2.3", {"support crc check for encrypted efusedata.bin"}},
        {"1.2.2.1", {"temp version for RD"}},
        {"1.2.2", {"support ram image", "support --exxx like efuse option"}},
        {"1.2.1", {"support checkpartition option"}},
        {"1.2.0", {"support all chip image create with bootheader update", "support all chip encrypt and sign"}},
    };
    return list;
}

}  // namespace

std::string release_note_text() {
    // The note begins with a line end, so the first release header starts on its own line instead
    // of after the log's prefix.
    std::string text = "\n";
    for (const Release& r : releases()) {
        // For "1.4.1" the block is "    ---V1.4.1---", "    Feature:", "        1. rename
        // chipname", and then a line of four spaces.
        text += "    ---V" + std::string(r.version) + "---\n";
        text += "    Feature:\n";
        // Numbering restarts at 1 for each release.
        int n = 1;
        for (std::string_view f : r.features) text += "        " + std::to_string(n++) + ". " + std::string(f) + "\n";
        // Separator line; the log trims it after the last entry.
        text += "    \n";
    }
    return text;
}

// The text is passed as an argument to "{}", not as the format string itself, so any braces in a
// feature are printed as they are.
void dump_release_note(Context& ctx) { ctx.info("{}", release_note_text()); }

}  // namespace qm
