#pragma once
// The report of an image verification: each check with its id, the field it
// concerns and the expected and found values; the bytes no signature covers
// with their guard; the anchors of trust it is made with; the verdict.
#include <optional>
#include <string>
#include <vector>

#include "libs/chips/catalogue.h"
#include "libs/chips/efuse_pk_hash.h"
#include "libs/core/bytes.h"
#include "libs/formats/boot_header.h"

namespace qm {

// not_checked: the check could not be made (no key to confirm it against, a
// part nested too deep); a report holding one never passes plainly.
enum class CheckStatus { pass, fail, skipped, not_checked };
std::string_view check_status_name(CheckStatus s);  // "pass", "fail", "skipped", "not_checked"

struct VerifyCheck {
    std::string id;        // stable name, e.g. "header_crc", "signature"
    std::string field;     // the bytes it concerns, e.g. "boot header CRC at 252..256"
    CheckStatus status = CheckStatus::pass;
    std::string expected;  // what a good image has
    std::string found;     // what this image has
    std::string note;      // why skipped or not checked, or more on a failure
};

// What keeps a byte no signature covers from being changed unnoticed.
enum class Guard {
    crc,     // a CRC only: change the bytes, fix the CRC, and every check passes
    hash,    // a digest anyone can recompute (an unsigned image's hash)
    check,   // a check ties it to signed bytes (the hash field, the signature value)
    anchor,  // matched against the anchor of trust given (the public key)
    none,    // nothing
};
std::string_view guard_name(Guard g);  // "crc", "hash", "check", "anchor", "none"
std::string_view guard_text(Guard g);  // "CRC only", ...

struct UnguardedRange {
    size_t offset = 0;
    size_t length = 0;
    std::string what;
    Guard guard = Guard::none;
};

// What the verifier was given besides the image.
struct ImageVerifyOptions {
    std::optional<Bytes> trusted_public_key;  // X || Y the image must be signed with
    std::optional<Bytes> trusted_pk_hash;     // the hash of that key (24, 32 or 48 bytes: its leading bytes)
    std::optional<EfusePkHashes> efuse;       // hashes read from an efuse map
    std::string efuse_source;                 // names the efuse map in messages
    std::optional<std::string> efuse_problem; // the efuse map could not be read (wrong key, pincode, ...)
    Bytes efuse_map;                          // the map itself (empty: none): its AES key slots meet --key
    std::optional<Bytes> key;                 // AES key and IV to decrypt with
    std::optional<Bytes> iv;
    std::optional<bool> xts;                  // --xtsmode given: the mode the image must be encrypted in
    // The image is the boot loader (boot2), which the boot ROM checks against
    // the boot loader's hash and key slots. Otherwise it is an application:
    // checked against the application slots when the efuse gives the
    // application keys of its own (--appkeys true), else as boot2 is.
    bool boot2 = false;
    // Set when a pincode was given for an efuse anchor without a pincode layer.
    std::optional<std::string> pincode_unused;

    bool anchor_given() const { return trusted_public_key || trusted_pk_hash || efuse || efuse_problem; }
};

// The image as the header describes it (filled as far as it could be read).
struct ImageSummary {
    bool header_read = false;
    std::string magic;
    std::string kind;                // "flash" or "RAM"
    size_t header_length = 0;
    bool enlarged_header = false;
    int signature_type = 0;
    std::string signature;           // "none", "P-256/SHA-256", ..., "public key only (not signed)"
    std::string hash_algorithm;      // "SHA-256" or "SHA-384"
    int aes_type = 0;
    std::string encryption;          // "none", "AES-128-CTR", "AES-256-CBC", "AES-128-XTS", ...
    bool header_crc_ignored = false;
    bool hash_ignored = false;
    uint32_t image_offset = 0;
    uint32_t image_length = 0;
    uint32_t xip_address = 0;
    Bytes image_hash;
    Bytes public_key;                // X || Y, when present
    Bytes public_key_hash;           // with the image hash's digest
    size_t hashed_from = 0, hashed_to = 0;  // the image bytes hashed (the IV block besides, when encrypted)
    // The signature under the key the image carries: "valid", "invalid: ...",
    // "not signed", "cut off".
    std::string own_key_signature = "not signed";
};

// How far the image is trusted.
enum class Trust {
    anchored,    // every anchor given matched the signer's key and the signature is valid
    no_anchor,   // no anchor given: the image's own key vouches for itself
    mismatch,    // an anchor was given and the signer's key does not match it
};

struct ImageVerifyReport {
    std::string name;
    std::string chip;
    size_t size = 0;
    ImageSummary image;
    std::vector<VerifyCheck> checks;
    std::vector<UnguardedRange> unguarded;
    Trust trust = Trust::no_anchor;
    bool key_given = false;       // --key and --iv
    bool key_confirmed = false;   // ... and the key stands in the efuse slot the boot ROM decrypts with

    size_t failures() const;
    size_t not_checked() const;
    // No check failed and none was left unchecked (what --info asks of an image).
    bool sound() const { return failures() == 0 && not_checked() == 0; }
    // Sound, anchored, and a key given was confirmed: what --verify asks.
    bool passed() const { return sound() && trust == Trust::anchored && (!key_given || key_confirmed); }
    // "PASS, 18 checks", "FAIL, 2 of 18 checks failed", "not trusted: no trust anchor given", ...
    std::string verdict() const;
};

}  // namespace qm
