#pragma once
// The signing stage of the image pipeline: the public key and signature
// blocks made with a private key, the bare public key block of an unsigned
// image, the public key hash appended to an image, and the blocks of a
// signature made elsewhere.
#include <optional>

#include "libs/chips/catalogue.h"
#include "libs/chips/image_settings.h"
#include "libs/core/bytes.h"
#include "libs/keys/ec_key.h"
#include "libs/keys/external_signature.h"
#include "libs/core/context.h"

namespace qm {

// SHA-384 when `sha384`, else SHA-256.
Bytes image_digest(ByteView data, bool sha384);
// The digest of `parts` one after the other, as if they were joined.
Bytes image_digest(std::span<const ByteView> parts, bool sha384);

struct SigningStage {
    Bytes blocks;                  // what goes behind the header (without the IV block)
    int sign = 0;                  // for the efuse configuration: 0 neither key, 1, or 2 (P-384 on qm520, qm530)
    std::optional<Bytes> pk_hash;
    bool signed_image = false;     // a signature was made: the header's signature type is due
    std::string curve;             // of the signing key: "P-256" or "P-384" (signed images)
    std::string key_source;        // where the signing key is, never a secret (signed images)
};

// The curve a chip signs with: P-384 on the later family with SHA-384, P-256 otherwise.
EcCurve signing_curve(const Chip& chip, bool sha384);
// True where a P-384 signature has a signature type of its own (2) and its
// hash tail behind the header (qm520, qm530 with SHA-384).
bool p384_signature_type(const Chip& chip, bool sha384);
// A key on another curve than the signing mode is an error naming both.
void require_signing_curve(const Chip& chip, bool sha384, EcCurve key_curve, std::string_view key_source);

// With a signature made elsewhere (later family): its blocks, after the
// checks of external_signature_blocks. With a private key (PEM or token):
// public key block and signature block
// over `digest` (the image hash), the public key being `public_key` (which
// must match the private key) or, absent, the private key's own; the
// signature is checked with OpenSSL against the public key as the image holds
// it before anything goes on. With a public key alone: the bare public key
// block. With neither: nothing. `sha384` selects the public key hash;
// `p384_type` (qm520, qm530 with SHA-384) gives sign 2 and, for a bare public
// key, the SHA-384 key hash. Logs the key, its hash and the signature as it goes.
SigningStage run_signing_stage(Context& ctx, const Chip& chip, ByteView digest, const SigningSettings& signing,
                               const std::optional<KeyText>& public_key, bool sha384, bool p384_type);

// The hash of the public key that --fw_append_pkh appends to the image data
// (logged as "Public key hash: ").
Bytes public_key_hash_to_append(Context& ctx, const KeyText& public_key, bool sha384);

// Public key block and signature block of a signature made elsewhere, after
// the checks that it will boot: the public key on the signing curve, its hash
// as given, and the signature (raw r || s, or DER as `openssl pkeyutl`
// writes it) valid over `digest` for that key. Any mismatch is an error.
Bytes external_signature_blocks(const Chip& chip, const ExternalSignature& external, ByteView digest, bool sha384);

}  // namespace qm
