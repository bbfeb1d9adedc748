#pragma once
// The encryption step of the image pipeline: the checks of key, IV and XTS
// mode, and the encryption of segment header and image data as one stream.
#include <cstddef>
#include <span>

#include "libs/chips/catalogue.h"
#include "libs/chips/image_settings.h"
#include "libs/core/bytes.h"
#include "libs/core/context.h"

namespace qm {

// Checks key, IV and XTS mode in their order ("Image need encryption" and
// "Enable xts mode" are logged on the way); throws on the first refusal.
// Returns true when the image is to be encrypted.
bool check_encryption_settings(Context& ctx, const Chip& chip, const EncryptionSettings& encryption);

// The key once its length and the chip's key rules are checked.
const Bytes& checked_image_key(const Chip& chip, const ImageSettings& settings);

struct EncryptedData {
    int aes_type = 0;  // 1 AES-128 (also XTS), 2 AES-256, 3 AES-192
    Bytes iv_block;    // the IV as stored and its CRC
};
// Encrypts `stream` where it lies: the segment header (its first
// `segment_header_len` bytes, a RAM image's) and the image data behind it, as
// one stream: AES-CTR for a flash image, AES-CBC for a RAM image, or the XTS
// scheme. A manufacturing region of the data stays in the clear. Writes the
// AES type (and XTS bit) into the flags of `header`.
EncryptedData encrypt_image_data(const Chip& chip, ByteView key, ByteView iv, bool xts, bool flash_img,
                                 size_t segment_header_len, std::span<uint8_t> stream, std::span<uint8_t> header);

// The encryption type the efuse configuration takes: 1 AES-128, 2 AES-192,
// 3 AES-256, 3 more in XTS mode; 0 for no encryption.
int efuse_encryption_type(int aes_type, bool xts);

}  // namespace qm
