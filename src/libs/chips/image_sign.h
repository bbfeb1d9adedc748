#pragma once
// ECDSA keys and signatures of the image steps, and the base64 texts of the
// external-signature path. A key or text that cannot be used logs the
// library's error text and ends the run with status 1.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libs/chips/image_settings.h"
#include "libs/core/bytes.h"

namespace qm {

struct SignResult {
    Bytes pk_data;     // X then Y, each L bytes big-endian
    Bytes pk_hash;     // SHA-256 or SHA-384 of pk_data
    Bytes sign_block;  // u32 LE length, r || s (each L bytes big-endian), CRC
};

// Public key bytes X || Y of a PEM public key. `coord_len` 0 takes the length
// from the curve; otherwise every coordinate must fit that many bytes.
Bytes ecc_public_key_bytes(const KeyText& public_key, size_t coord_len);

// Signs `data` (the exact bytes of the image hash) with the private key, over
// SHA-384 when `sha384`, else SHA-256; the public key hash uses the same digest.
// Without a public key the private key's own public key is used.
SignResult img_create_sign_data(ByteView data, const KeyText& private_key, const std::optional<KeyText>& public_key,
                                bool sha384, size_t coord_len);

// Standard base64 (RFC 4648); invalid text ends the run naming `what`.
Bytes base64_decode(std::string_view text, std::string_view what);

}  // namespace qm
