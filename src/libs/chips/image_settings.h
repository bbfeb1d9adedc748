#pragma once
// What the image steps are told to do, decoded and checked once by the driver.
// Nothing here is option text: keys are bytes or PEM text with their source,
// switches are bools and enums.
#include <optional>
#include <string>

#include "libs/core/bytes.h"
#include "libs/keys/ec_key.h"
#include "libs/keys/external_signature.h"
#include "libs/keys/signer.h"

namespace qm {

struct SigningSettings {
    std::optional<KeyText> private_key;  // --privatekey, or --privatekey_str (wins)
    std::optional<TokenKeyRef> token_key;  // --privatekey pkcs11:...: the key stays on the token
    std::optional<Secret> passphrase;      // --passphrase: opens an encrypted PEM private key
    // Where the PEM private key came from, for the run summary ("PEM file
    // keys/app.pem", "--privatekey_str env:NAME", ...); never the key itself.
    // Empty for a token key, which names itself.
    std::string key_origin;
    std::optional<KeyText> public_key;   // --publickey, or --publickey_str (wins)
    // --imgfile_sign, --publickey_sign, --publickey_hash_sign, all three
    // given (see uses_external_signature in image.h).
    std::optional<ExternalSignature> external;
    bool secp384r1 = false;       // --secp384r1 true: SHA-384 for image hash, signature and key hash
    bool append_pk_hash = false;  // --fw_append_pkh true
};

struct EncryptionSettings {
    std::optional<Bytes> key;  // --key (16, 24 or 32 bytes once checked; 32 or 64 with XTS)
    std::optional<Bytes> iv;   // --iv: 16 bytes, the last four zero
    bool xts = false;          // --xtsmode 1
    bool xts_given = false;    // --xtsmode was given (0 or 1)
};

// --appkeys: the application's keys and types in fields of their own.
enum class AppKeys { off, separate /* true */, shared };

// The image-side settings of a run.
struct ImageSettings {
    SigningSettings signing;
    EncryptionSettings encryption;
    AppKeys app_keys = AppKeys::off;
    bool pk_hash_192 = false;                              // --pkh192 true (option check of qm520)
    std::optional<Bytes> header_append;                    // --hd_append, the file's bytes
};

}  // namespace qm
