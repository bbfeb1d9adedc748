#pragma once
// What the image steps are told to do, decoded and checked once by the driver.
// Nothing here is option text: keys are bytes or PEM text with their source,
// switches are bools and enums.
#include <filesystem>
#include <optional>
#include <string>

#include "libs/core/bytes.h"

namespace qm {

// A key as PEM text, with where it came from (a file path or an option name)
// for the messages.
struct KeyText {
    std::string pem;
    std::string source;
};

// A signature made elsewhere, with its public key and that key's hash
// (--imgfile_sign, --publickey_sign, --publickey_hash_sign, all three given).
struct ExternalSignature {
    Bytes signature;
    Bytes public_key;
    Bytes public_key_hash;
};

struct SigningSettings {
    std::optional<KeyText> private_key;  // --privatekey, or --privatekey_str (wins)
    std::optional<KeyText> public_key;   // --publickey, or --publickey_str (wins)
    std::optional<ExternalSignature> external;
    bool secp384r1 = false;       // --secp384r1 true: P-384 and SHA-384
    bool append_pk_hash = false;  // --fw_append_pkh true
};

struct EncryptionSettings {
    std::optional<Bytes> key;  // --key (16, 24 or 32 bytes once checked; 32 or 64 with XTS)
    std::optional<Bytes> iv;   // --iv: 16 bytes, the last four zero
    bool xts = false;          // --xtsmode 1
};

// --appkeys: the application's keys and types in fields of their own.
enum class AppKeys { off, separate /* true */, shared };

// The image-side settings of a run.
struct ImageSettings {
    SigningSettings signing;
    EncryptionSettings encryption;
    AppKeys app_keys = AppKeys::off;
    bool pk_hash_192 = false;                              // --pkh192 true (option check of qm520)
    std::optional<std::filesystem::path> header_append;  // --hd_append
};

}  // namespace qm
