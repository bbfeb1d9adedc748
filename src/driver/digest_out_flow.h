#pragma once
// Split signing, first step (--digest_out FILE): the digest a signer
// elsewhere must sign, and the public key and its hash the image will carry,
// written beside each other; no image is written. The second step is the
// external-signature path (--imgfile_sign, --publickey_sign,
// --publickey_hash_sign), which checks the signature before writing.
#include "driver/settings.h"
#include "libs/chips/catalogue.h"
#include "libs/core/context.h"

namespace qm {

// Writes FILE (the raw digest, the input of `openssl pkeyutl -sign`),
// FILE.pubkey (X || Y as the image holds it) and FILE.pkhash (its hash).
void run_digest_out_flow(Context& ctx, const DigestOutRequest& request, const Chip& chip);

}  // namespace qm
