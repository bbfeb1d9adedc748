#pragma once
// EC keys of image signing: PEM text in, public key bytes and ECDSA
// signatures out. Only P-256 and P-384 keys are accepted. Signatures are
// deterministic (RFC 6979), so the same image and key give the same bytes on
// every run. A key that cannot be used throws Error with the crypto library's
// own text as a plain log line.
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/bytes.h"

namespace qm {

// A key as PEM text, with where it came from (a file path or an option name).
// The PEM text of a private key is a secret: it is wiped when the text goes.
struct KeyText {
    std::string pem;
    std::string source;
    ~KeyText();
};

inline constexpr std::string_view kPrivateKeyPemLabel = "EC PRIVATE KEY";
inline constexpr std::string_view kPublicKeyPemLabel = "PUBLIC KEY";

// PEM text of a key given as its bare base64 body: the armour lines with
// `label` around the body, 64 characters a line.
std::string pem_from_key_text(std::string_view body, std::string_view label);

// Everything the crypto library queued since the last call, oldest first,
// joined with "; " (the queue is emptied).
std::string take_library_errors();

enum class SignatureDigest { sha256, sha384 };

// The curves the boot ROM knows.
enum class EcCurve { p256, p384 };
// "P-256" or "P-384".
std::string_view curve_name(EcCurve curve);
// Bytes of one coordinate (and of r and s): 32 or 48.
size_t curve_bytes(EcCurve curve);

// True when the PEM private key is encrypted and needs a passphrase to be read.
bool private_key_needs_passphrase(const KeyText& key);

class EcKey {
public:
    // A P-256 or P-384 private key; `passphrase` opens an encrypted PEM key
    // (without one, an encrypted key is an error, never a prompt).
    static EcKey read_private(const KeyText& key, const std::string* passphrase = nullptr);
    static EcKey read_public(const KeyText& key);
    // A public key from X || Y as an image holds it: the two halves, each
    // coordinate big-endian and possibly padded with leading zeros to a wider
    // field. The point must lie on `curve`.
    static EcKey from_public_bytes(ByteView xy, EcCurve curve, std::string_view source);
    // A private key from its scalar (big-endian), for keys held outside PEM.
    static EcKey from_private_scalar(ByteView d, EcCurve curve, std::string_view source);

    EcCurve curve() const { return curve_; }
    const std::string& source() const { return source_; }
    // True when both hold the same public point.
    bool same_public_key(const EcKey& other) const;

    // X || Y of the public point, each coordinate big-endian in
    // `coordinate_len` bytes (0: as many as the curve needs).
    Bytes public_bytes(size_t coordinate_len) const;
    // Deterministic ECDSA (RFC 6979) over `data` with the digest; r || s, each
    // in `coordinate_len` bytes (0: as many as the curve needs). A private key only.
    Bytes sign(ByteView data, SignatureDigest digest, size_t coordinate_len) const;
    // The same over a digest already made (32 bytes: SHA-256, 48: SHA-384).
    Bytes sign_digest(ByteView digest, size_t coordinate_len) const;
    // OpenSSL's check of r || s (each half possibly zero-padded) over a digest.
    bool verify_digest(ByteView digest, ByteView rs) const;

private:
    EcKey(std::shared_ptr<EVP_PKEY> pkey, EcCurve curve, std::string source);
    std::shared_ptr<EVP_PKEY> pkey_;
    EcCurve curve_;
    std::string source_;
};

// The digest of `data` a signature of this kind covers.
Bytes signature_digest(ByteView data, SignatureDigest digest);

// r || s from a DER ECDSA signature (as `openssl pkeyutl -sign` writes it),
// each half in `coordinate_len` bytes; nullopt when `der` is not exactly one
// such signature.
std::optional<Bytes> raw_signature_from_der(ByteView der, size_t coordinate_len);

}  // namespace qm
