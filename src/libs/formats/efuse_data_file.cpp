/*
 * Reads and writes an efuse map in a protected file: a zero-filled header of header_len bytes
 * holding a CRC32 of the plain map and a pincode flag, then the map AES-CBC encrypted with the
 * protection key and IV. If a pincode is supplied, it is encrypted again with a key from the
 * pincode and the same IV. Writing applies the layers inner first, and reading peels them outer
 * first. A file no longer than the header is taken as a plain, unprotected map.
 */
#include "libs/formats/efuse_data_file.h"

#include <algorithm>

#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/core/log.h"

namespace qm {

namespace {

using namespace efuse_data_file;

constexpr int kCbc = 0;  // aes_encrypt/aes_decrypt: AES-CBC without padding

bool is_pincode(std::string_view pincode) {
    return pincode.size() == pincode_digits &&
           std::all_of(pincode.begin(), pincode.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key is the SHA-256 of the pincode's digit characters, so 32 bytes.
Bytes pincode_layer(ByteView data, std::string_view pincode, ByteView iv, bool encrypt) {
    if (!is_pincode(pincode)) fail_log_line("Pincode must be exactly 8 decimal digits.");
    const Bytes key = sha256_of(bytes_from_string(pincode));
    return encrypt ? aes_encrypt(data, key, iv, kCbc) : aes_decrypt(data, key, iv, kCbc);
}

}  // namespace

Bytes encrypt_pincode_layer(ByteView data, std::string_view pincode, ByteView iv) {
    return pincode_layer(data, pincode, iv, true);
}

Bytes decrypt_pincode_layer(ByteView data, std::string_view pincode, ByteView iv) {
    return pincode_layer(data, pincode, iv, false);
}

EfuseDataFileContent read_efuse_data_file(Context& ctx, ByteView file, std::string_view name,
                                          const EfuseProtection& protection, const PincodeSource& pincode) {
    EfuseDataFileContent content;
    // protected_form stays false for such a file, and the bytes are returned unchanged as the map.
    if (file.size() <= header_len) {
        content.map.assign(file.begin(), file.end());
        return content;
    }
    ctx.info("Decrypt efuse data");
    ctx.info("{}", protection_source_line(protection));
    content.protected_form = true;
    content.stored_crc = read_u32_le(file, crc_at, name);
    content.pincode_layer = file[pincode_flag_at] == pincode_flag;
    const ByteView body = file.subspan(header_len);
    // CBC without padding needs whole 16-byte blocks, so a body of 40 bytes is refused.
    if (body.size() % block_len != 0)
        fail(fmt::format("{}: encrypted efuse data is {} bytes, not a multiple of 16 (file truncated or not an "
                         "efuse data file)",
                         name, body.size()));
    ByteView secured = body;
    Bytes unlocked;
    if (content.pincode_layer) {
        // With no pincode available the map stays empty and crc_ok is false, so the caller learns
        // the file cannot be opened.
        if (!pincode) {
            content.crc_ok = false;
            return content;
        }
        // The pincode layer is the outer one, so it comes off first.
        unlocked = decrypt_pincode_layer(body, pincode(), protection.iv);
        secured = unlocked;
    }
    content.map = aes_decrypt(secured, protection.key, protection.iv, kCbc);
    // CBC without padding does not validate the key, so a wrong key or pincode shows up only as a
    // CRC mismatch.
    content.crc_ok = crc32_of(content.map) == content.stored_crc;
    return content;
}

Bytes write_efuse_data_file(ByteView map, std::string_view name, const EfuseProtection& protection,
                            const PincodeSource& pincode) {
    // Empty data would make a header-only file, which reads back as a plain map.
    if (map.empty() || map.size() % block_len != 0)
        fail(fmt::format("{}: efuse data is {} bytes; {}protection needs a non-empty multiple of 16 bytes", name,
                         map.size(), pincode ? "pincode " : ""));
    // Only the CRC and the pincode flag are written into the header; all other header bytes stay
    // zero, which looks_like_protected_efuse_file relies on.
    Bytes file(header_len, 0);
    write_u32_le(file, crc_at, crc32_of(map), name);
    Bytes body = aes_encrypt(map, protection.key, protection.iv, kCbc);
    if (pincode) {
        body = encrypt_pincode_layer(body, pincode(), protection.iv);
        file[pincode_flag_at] = pincode_flag;
    }
    append(file, body);
    return file;
}

std::string protection_source_line(const EfuseProtection& protection) {
    if (protection.source.empty())
        return "Efuse protection key and IV: the built-in pair (anyone with this tool can open the file)";
    return "Efuse protection key and IV: from " + protection.source;
}

// Sniffs a protected file by its shape: a body of whole blocks no longer than one header, byte 4
// zero, a flag no greater than pincode_flag, the rest of the header zero and a body that is not
// all zero.
bool looks_like_protected_efuse_file(ByteView data) {
    using namespace efuse_data_file;
    if (data.size() <= header_len || data.size() > 2 * header_len || (data.size() - header_len) % block_len != 0)
        return false;
    if (data[4] != 0 || data[pincode_flag_at] > pincode_flag) return false;
    const auto zero = [](uint8_t b) { return b == 0; };
    if (!std::all_of(data.begin() + pincode_flag_at + 1, data.begin() + header_len, zero)) return false;
    return !std::all_of(data.begin() + header_len, data.end(), zero);
}

}  // namespace qm
