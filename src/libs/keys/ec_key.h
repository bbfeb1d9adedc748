#pragma once
// EC keys of image signing: PEM text in, public key bytes and ECDSA
// signatures out. A key that cannot be used throws Error with the crypto
// library's own text as a plain log line.
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "libs/core/bytes.h"

namespace qm {

// A key as PEM text, with where it came from (a file path or an option name).
struct KeyText {
    std::string pem;
    std::string source;
};

inline constexpr std::string_view kPrivateKeyPemLabel = "EC PRIVATE KEY";
inline constexpr std::string_view kPublicKeyPemLabel = "PUBLIC KEY";

// PEM text of a key given as its bare base64 body: the armour lines with
// `label` around the body, 64 characters a line.
std::string pem_from_key_text(std::string_view body, std::string_view label);

enum class SignatureDigest { sha256, sha384 };

class EcKey {
public:
    // An EC private key without password, or an EC public key.
    static EcKey read_private(const KeyText& key);
    static EcKey read_public(const KeyText& key);

    // X || Y of the public point, each coordinate big-endian in
    // `coordinate_len` bytes (0: as many as the curve needs).
    Bytes public_bytes(size_t coordinate_len) const;
    // ECDSA over `data` with the digest; r || s, each in `coordinate_len`
    // bytes (0: as many as the curve needs). A private key only.
    Bytes sign(ByteView data, SignatureDigest digest, size_t coordinate_len) const;

private:
    explicit EcKey(std::shared_ptr<EVP_PKEY> pkey);
    std::shared_ptr<EVP_PKEY> pkey_;
};

}  // namespace qm
