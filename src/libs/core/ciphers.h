#pragma once
// Digests and symmetric ciphers (OpenSSL EVP; AES-CBC on mbedTLS) and the XTS
// data-unit scheme.
#include <span>
#include <string>

#include "libs/core/bytes.h"

namespace qm {

Bytes sha256_of(ByteView data);
Bytes sha384_of(ByteView data);
// The digest of `parts` one after the other, as if they were joined.
Bytes sha256_of(std::span<const ByteView> parts);
Bytes sha384_of(std::span<const ByteView> parts);

// flash_img == 0: AES-CBC without padding (length must be a multiple of 16);
// otherwise AES-CTR with the IV as first counter block (128-bit big-endian
// increment). Key of 16, 24 or 32 bytes selects AES-128/192/256; IV is 16 bytes.
// Wrong key or IV size, or CBC data not a multiple of 16, ends the run (status 1).
Bytes aes_encrypt(ByteView data, ByteView key, ByteView iv, int flash_img);
Bytes aes_decrypt(ByteView data, ByteView key, ByteView iv, int flash_img);
// The same encryption over `data` itself: an image is encrypted where it lies.
void aes_encrypt_in_place(std::span<uint8_t> data, ByteView key, ByteView iv, int flash_img);

// XTS over 32-byte data units; tweak = unit number (u32 LE) + IV bytes 4..15.
// A 16-byte rest is encrypted as the first block of the next unit. The key is
// 32 (XTS-AES-128) or 64 (XTS-AES-256) bytes.
Bytes aes_xts_encrypt(ByteView data, ByteView key, ByteView iv);
// Its inverse.
Bytes aes_xts_decrypt(ByteView data, ByteView key, ByteView iv);
// The XTS scheme over `data` itself.
void aes_xts_encrypt_in_place(std::span<uint8_t> data, ByteView key, ByteView iv);

}  // namespace qm
