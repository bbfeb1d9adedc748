// Image encryption and the hand-off of an image's security settings to the
// efuse configuration, shared by every chip.
#include <algorithm>
#include <cstring>

#include "libs/chips/image_module.h"
#include "libs/core/ciphers.h"
#include "libs/core/errors.h"
#include "libs/core/log.h"

namespace qm {

namespace {

constexpr char kMfgTag[] = "0mfg";
// Later family: the manufacturing region is 4096 bytes at data offset 4096.
constexpr size_t kMfgStart = 4096;
constexpr size_t kMfgEnd = 8192;
// Earlier family: the last 16 bytes.
constexpr size_t kMfgTailLen = 16;

bool starts_with_mfg_tag(ByteView data, size_t at) {
    return data.size() >= at + 4 && std::memcmp(data.data() + at, kMfgTag, 4) == 0;
}

// XTS mode stores the IV rotated right by four bytes: its zero tail first.
Bytes stored_iv(ByteView iv, int xts_mode) {
    if (!xts_mode) return Bytes(iv.begin(), iv.end());
    Bytes out(iv.end() - 4, iv.end());
    out.insert(out.end(), iv.begin(), iv.end() - 4);
    return out;
}

}  // namespace

void image_error(const std::string& text) {
    printf_red("[Error] ", text);
    stop_run(1);
}

void configuration_not_supported() { image_error("Configuration is not supported"); }

int app_encrypt_type_by_table(int encrypt_type) {
    switch (encrypt_type) {
        case 1: return 2;
        case 3: return 4;
        case 4: return 10;
        default: return 0;
    }
}

EncryptionOptions check_encryption_options(const ChipImageModule& m, const Options& args) {
    EncryptionOptions o;
    o.has_key = present(args.key);
    if (o.has_key) {
        printf("Image need encryption");
        if (!present(args.iv)) image_error("AES IV not given");
    }
    if (present(args.xtsmode)) {
        const std::string& t = *args.xtsmode;
        bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        size_t nz = t.find_first_not_of('0');
        if (!digits || (nz != std::string::npos && t.substr(nz) != "1"))
            image_error("XTS mode must be 0 or 1, not \"" + t + "\"");
        o.xts_mode = nz == std::string::npos ? 0 : 1;
    }
    if (o.xts_mode == 1) {
        if (!m.later()) image_error("XTS mode not supported");
        if (!o.has_key || args.key->size() != 64) image_error("The key length must be 32 when xts mode enabled");
        printf("Enable xts mode");
    }
    return o;
}

Bytes decode_image_key(const ChipImageModule& m, const Options& args) {
    Bytes key;
    // The key is a secret: the message says what is wrong, never what was typed.
    if (!try_hexstr_to_bytearray(*args.key, key)) image_error("AES key (--key) is not hex text");
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) image_error("Key length error");
    if (m.check_key) m.check_key(args, key.size());
    return key;
}

int firmware_post_get_flash_encrypt_type(int aes_type, int xts_mode) {
    static constexpr int kByAesType[] = {0, 1, 3, 2};
    if (aes_type <= 0 || aes_type > 3) return 0;
    return kByAesType[aes_type] + (xts_mode ? 3 : 0);
}

EncryptionResult encrypt_image_data(const ChipImageModule& m, ByteView key, ByteView iv, int xts_mode, bool flash_img,
                                    ByteView segheader, ByteView data, uint8_t& flags) {
    EncryptionResult r;
    r.aes_type = key.size() == 16 ? 1 : key.size() == 24 ? 3 : (xts_mode ? 1 : 2);
    if (m.later())
        flags = static_cast<uint8_t>((flags & ~0x0C) | (r.aes_type << 2) | (xts_mode << 6));
    else
        flags = static_cast<uint8_t>(flags | (r.aes_type << 2));

    Bytes iv_stored = stored_iv(iv, xts_mode);
    r.iv_block = iv_stored;
    append(r.iv_block, get_crc32_bytearray(iv_stored));

    // The manufacturing region stays readable for the factory tools.
    size_t mfg_at = 0, mfg_len = 0;
    if (m.later()) {
        if (data.size() >= kMfgEnd && starts_with_mfg_tag(data, kMfgStart)) mfg_at = kMfgStart, mfg_len = kMfgEnd - kMfgStart;
    } else if (data.size() >= kMfgTailLen && starts_with_mfg_tag(data, data.size() - kMfgTailLen)) {
        mfg_at = data.size() - kMfgTailLen, mfg_len = kMfgTailLen;
    }

    Bytes stream(segheader.begin(), segheader.end());
    append(stream, data);
    r.stream = xts_mode ? img_create_encrypt_data_xts(stream, key, iv_stored, r.aes_type)
                        : img_create_encrypt_data(stream, key, iv_stored, flash_img ? 1 : 0);
    if (mfg_len)
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(mfg_at), mfg_len,
                    r.stream.begin() + static_cast<std::ptrdiff_t>(segheader.size() + mfg_at));
    return r;
}

std::vector<EfuseCall> efuse_calls_for(const ChipImageModule& m, const Options& args, const OptText& cfg,
                                       const SecuritySettings& s) {
    std::optional<Bytes> flash_key = s.flash_img ? s.key : std::nullopt;
    std::optional<Bytes> ram_key = s.flash_img ? std::nullopt : s.key;
    EfuseCall full{false, cfg, s.sign, s.pk_hash, s.encrypt_type, flash_key, s.key_sel, ram_key};
    if (!m.later()) return {full};
    if (is_value(args.appkeys, "shared"))
        return {full, EfuseCall{true, cfg, s.sign > 0 ? 1 : 0, std::nullopt, s.encrypt_type > 0 ? 1 : 0,
                                std::nullopt, 0, std::nullopt}};
    if (is_true(args.appkeys)) {
        int app_sign = m.app_sign_type(s.sign);
        int app_encrypt = s.external_signature ? 0 : m.app_encrypt_type(s.encrypt_type);
        return {EfuseCall{false, cfg, 0, std::nullopt, 0, std::nullopt, 0, std::nullopt},
                EfuseCall{true, cfg, app_sign, s.pk_hash, app_encrypt, flash_key, 0, std::nullopt}};
    }
    return {full};
}

}  // namespace qm
