#pragma once
// The private key of a run, wherever it is held: a PEM key in memory, or a
// key that never leaves a PKCS#11 token. Either one gives its public key and
// signs a digest; the caller checks the signature with OpenSSL.
#include <memory>
#include <optional>
#include <string>

#include "libs/core/bytes.h"
#include "libs/core/context.h"
#include "libs/core/secret.h"
#include "libs/keys/ec_key.h"

namespace qm {

class Signer {
public:
    virtual ~Signer() = default;
    // The signer's public key (for a token, read from the token).
    virtual const EcKey& public_key() const = 0;
    // r || s over a SHA-256 (32 bytes) or SHA-384 (48 bytes) digest, each
    // half in `coordinate_len` bytes.
    virtual Bytes sign_digest(ByteView digest, size_t coordinate_len) const = 0;
    // Where the key is, for messages (never a secret).
    virtual std::string source() const = 0;
};

// A key on a PKCS#11 token: an RFC 7512 URI, and the PIN when given
// elsewhere than in the URI.
struct TokenKeyRef {
    std::string uri;
    std::optional<Secret> pin;
};

// True for a private key given as a PKCS#11 URI.
bool is_pkcs11_uri(std::string_view text);
// The URI as the log, the summary, the report and messages show it: every
// pin-value and pin-source attribute (any case, repeated ones too) hidden.
std::string uri_without_pins(std::string uri);

// The signer of a PEM private key (opened with `passphrase` when encrypted).
std::unique_ptr<Signer> open_pem_signer(const KeyText& key, const std::optional<Secret>& passphrase);
// The signer of a key on a token: loads the module, finds the token and the
// object, logs in. Every failure names the URI's token and object, never the PIN.
std::unique_ptr<Signer> open_token_signer(Context& ctx, const TokenKeyRef& ref);

}  // namespace qm
