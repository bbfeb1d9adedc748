/*
 * Checks the encryption settings and the AES key length against the chip's rules, and encrypts a
 * segment header and the image data in place as one stream. It also turns the AES type written
 * into the boot-header flags into the efuse encryption code. A data region tagged "0mfg" is copied
 * aside before encryption and put back afterwards.
 */
#include "libs/chips/image_encrypt.h"

#include <algorithm>
#include <cstring>

#include "libs/chips/image.h"
#include "libs/chips/image_module.h"
#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/core/log.h"
#include "libs/formats/boot_header.h"

namespace qm {

namespace {

constexpr char kMfgTag[] = "0mfg";
// Later family: the manufacturing region is 4096 bytes at data offset 4096.
constexpr size_t kMfgStart = 4096;
constexpr size_t kMfgEnd = 8192;
// Earlier family: the last 16 bytes.
constexpr size_t kMfgTailLen = 16;

// Key lengths in bytes.
constexpr size_t kAes128Key = 16, kAes192Key = 24, kAes256Key = 32, kXtsKey = 32;

bool starts_with_mfg_tag(ByteView data, size_t at) {
    // Four bytes must be available from at; the tag is compared without its terminator.
    return data.size() >= at + 4 && std::memcmp(data.data() + at, kMfgTag, 4) == 0;
}

}  // namespace

bool check_encryption_settings(Context& ctx, const Chip& chip, const EncryptionSettings& e) {
    const bool encrypt = e.key.has_value();
    if (encrypt) {
        ctx.info("Image need encryption");
        // Any key without an IV is refused before XTS is considered.
        if (!e.iv) fail_error_line("AES IV not given");
    }
    if (e.xts) {
        if (!chip.later()) fail_error_line("XTS mode not supported");
        // XTS needs a key, and it must be exactly 32 bytes.
        if (!encrypt || e.key->size() != kXtsKey) fail_error_line("The key length must be 32 when xts mode enabled");
        ctx.info("Enable xts mode");
    }
    return encrypt;
}

const Bytes& checked_image_key(const Chip& chip, const ImageSettings& s) {
    const Bytes& key = *s.encryption.key;
    if (key.size() != kAes128Key && key.size() != kAes192Key && key.size() != kAes256Key)
        fail_error_line("Key length error", "The AES key must be 16, 24 or 32 bytes: 32, 48 or 64 hex digits.");
    if (const auto check = chip.image().hooks.check_key) check(s, key.size());
    return key;
}

int efuse_encryption_type(int aes_type, bool xts) {
    // AES-192 (aes_type 3) gives 2, and AES-128 in XTS mode (aes_type 1) gives 4. Out-of-range
    // types give 0 even with xts.
    static constexpr int kByAesType[] = {0, 1, 3, 2};
    if (aes_type <= 0 || aes_type > 3) return 0;
    return kByAesType[aes_type] + (xts ? 3 : 0);
}

EncryptedData encrypt_image_data(const Chip& chip, ByteView key, ByteView iv, bool xts, bool flash_img,
                                 size_t segment_header_len, std::span<uint8_t> stream, std::span<uint8_t> header) {
    EncryptedData r;
    // A 32-byte key gives type 2, or type 1 under XTS.
    r.aes_type = key.size() == kAes128Key ? 1 : key.size() == kAes192Key ? 3 : (xts ? 1 : 2);
    write_encryption_type(header, boot_header_geometry(chip), r.aes_type, xts);

    Bytes iv_stored = stored_iv(iv, xts);
    r.iv_block = make_iv_block(iv_stored);

    // The manufacturing region stays readable for the factory tools: kept
    // aside and put back over its encrypted bytes.
    const std::span<uint8_t> data = stream.subspan(std::min(segment_header_len, stream.size()));
    size_t mfg_at = 0, mfg_len = 0;
    if (chip.later()) {
        // In the later family, only data of at least 8192 bytes with the tag at 4096 qualify. In
        // the earlier family, the last 16 bytes qualify if they start with the tag.
        if (data.size() >= kMfgEnd && starts_with_mfg_tag(data, kMfgStart)) mfg_at = kMfgStart, mfg_len = kMfgEnd - kMfgStart;
    } else if (data.size() >= kMfgTailLen && starts_with_mfg_tag(data, data.size() - kMfgTailLen)) {
        mfg_at = data.size() - kMfgTailLen, mfg_len = kMfgTailLen;
    }
    // The region is copied before encryption. With no region the copy is empty, and the restore
    // does nothing.
    const Bytes mfg(data.begin() + static_cast<std::ptrdiff_t>(mfg_at),
                    data.begin() + static_cast<std::ptrdiff_t>(mfg_at + mfg_len));

    if (xts)
        aes_xts_encrypt_in_place(stream, key, iv_stored);
    else
        aes_encrypt_in_place(stream, key, iv_stored, flash_img ? 1 : 0);
    std::copy(mfg.begin(), mfg.end(), data.begin() + static_cast<std::ptrdiff_t>(mfg_at));
    return r;
}

}  // namespace qm
