#pragma once
// The signing stage of the image pipeline: the public key and signature
// blocks made with a private key, the bare public key block of an unsigned
// image, the public key hash appended to an image, and the blocks of a
// signature made elsewhere.
#include <optional>

#include "libs/chips/catalogue.h"
#include "libs/core/bytes.h"
#include "libs/keys/ec_key.h"
#include "libs/keys/external_signature.h"

namespace qm {

// SHA-384 when `sha384`, else SHA-256.
Bytes image_digest(ByteView data, bool sha384);

struct SigningStage {
    Bytes blocks;                  // what goes behind the header (without the IV block)
    int sign = 0;                  // for the efuse configuration: 0 neither key, 1, or 2 (P-384 on qm520, qm530)
    std::optional<Bytes> pk_hash;
    bool signed_image = false;     // a signature was made: the header's signature type is due
    std::string curve;             // of the signing key: "P-256" or "P-384" (signed images)
};

// With a private key: public key block and signature block over `hash_input`,
// the public key being `public_key` or, absent, the private key's own. With a
// public key alone: the bare public key block. With neither: nothing.
// `sha384` selects the signature digest and the public key hash; `p384_type`
// (qm520, qm530 with SHA-384) gives sign 2 and, for a bare public key, the
// SHA-384 key hash. Logs the key, its hash and the signature as it goes.
SigningStage run_signing_stage(const Chip& chip, ByteView hash_input, const std::optional<KeyText>& private_key,
                               const std::optional<KeyText>& public_key, bool sha384, bool p384_type);

// The hash of the public key that --fw_append_pkh appends to the image data
// (logged as "Public key hash: ").
Bytes public_key_hash_to_append(const KeyText& public_key, bool sha384);

// Public key block and signature block of a signature made elsewhere.
Bytes external_signature_blocks(const ExternalSignature& external);

}  // namespace qm
