#include "libs/core/ciphers.h"

#include <mbedtls/aes.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "libs/core/error.h"
#include "libs/core/log.h"

namespace qm {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The text of the oldest queued OpenSSL error, with the queue cleared.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    } else {
        text = "cipher operation failed";
    }
    ERR_clear_error();
    return text;
}

// One pass of an EVP cipher over the buffer, in place, without padding.
// Returns false with `error` set when OpenSSL refuses the key, IV or data.
bool evp_crypt(const EVP_CIPHER* cipher, std::span<uint8_t> data, ByteView key, ByteView iv, bool encrypt,
               std::string& error) {
    if (data.empty()) return true;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        error = openssl_error_text();
        return false;
    }
    bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    // In slices whose length fits OpenSSL's int; the cipher state runs on.
    constexpr size_t kSlice = size_t{1} << 30;
    for (size_t at = 0; ok && at < data.size(); at += kSlice) {
        const int n = static_cast<int>(std::min(kSlice, data.size() - at));
        int len = 0;
        ok = EVP_CipherUpdate(ctx.get(), data.data() + at, &len, data.data() + at, n) == 1 && len == n;
    }
    // Whole blocks and no padding: the final step has nothing left to give.
    uint8_t rest[32];
    int rest_len = 0;
    ok = ok && EVP_CipherFinal_ex(ctx.get(), rest, &rest_len) == 1 && rest_len == 0;
    if (!ok) error = openssl_error_text();
    return ok;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Bytes digest(const EVP_MD* md, std::span<const ByteView> parts) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
    for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) fail("digest failed: " + openssl_error_text());
    out.resize(len);
    return out;
}

Bytes digest(const EVP_MD* md, ByteView data) {
    const ByteView parts[] = {data};
    return digest(md, parts);
}

const EVP_CIPHER* aes_ctr_cipher(size_t key_len) {
    switch (key_len) {
        case 16: return EVP_aes_128_ctr();
        case 24: return EVP_aes_192_ctr();
        case 32: return EVP_aes_256_ctr();
        default: return nullptr;
    }
}

// AES-CBC runs on mbedTLS's AES: the buffers it serves (efuse data files, the
// pincode layer, RAM images) are small, and an OpenSSL cipher costs the
// library's whole set-up on first use (its configuration, error texts and
// provider tables, about 3 ms). An efuse-only run thus never starts OpenSSL.
// CTR and XTS, which carry flash images and user data, stay on OpenSSL EVP.
bool cbc_crypt(std::span<uint8_t> data, ByteView key, ByteView iv, bool encrypt, std::string& error) {
    if (data.empty()) return true;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    const unsigned key_bits = static_cast<unsigned>(key.size() * 8);
    int rc = encrypt ? mbedtls_aes_setkey_enc(&aes, key.data(), key_bits)
                     : mbedtls_aes_setkey_dec(&aes, key.data(), key_bits);
    uint8_t chain[16];
    std::copy(iv.begin(), iv.end(), chain);
    if (rc == 0)
        rc = mbedtls_aes_crypt_cbc(&aes, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, data.size(), chain,
                                   data.data(), data.data());
    mbedtls_aes_free(&aes);  // wipes the round keys
    if (rc != 0) error = "cipher operation failed (mbedTLS error " + std::to_string(rc) + ")";
    return rc == 0;
}

void aes_crypt(std::span<uint8_t> data, ByteView key, ByteView iv, int flash_img, bool encrypt) {
    const bool ctr = flash_img != 0;
    const char* mode = ctr ? "AES-CTR" : "AES-CBC";
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        fail(std::string(mode) + ": key of " + std::to_string(key.size()) + " bytes, expected 16, 24 or 32");
    if (iv.size() != 16) fail(std::string(mode) + ": IV of " + std::to_string(iv.size()) + " bytes, expected 16");
    if (!ctr && data.size() % 16 != 0)
        fail("AES-CBC: data of " + std::to_string(data.size()) + " bytes is not a multiple of 16");
    std::string error;
    const bool ok = ctr ? evp_crypt(aes_ctr_cipher(key.size()), data, key, iv, encrypt, error)
                        : cbc_crypt(data, key, iv, encrypt, error);
    if (!ok) fail(std::string(mode) + ": " + error);
}

Bytes copy_of(ByteView data) { return Bytes(data.begin(), data.end()); }

// Failures of the XTS scheme are shown to the user in red and end the run.
[[noreturn]] void xts_failure(const std::string& text) { throw Error(ErrorKind::error_line, "Error: " + text); }

}  // namespace

Bytes sha256_of(ByteView data) { return digest(EVP_sha256(), data); }
Bytes sha384_of(ByteView data) { return digest(EVP_sha384(), data); }

Bytes sha256_of(std::span<const ByteView> parts) { return digest(EVP_sha256(), parts); }
Bytes sha384_of(std::span<const ByteView> parts) { return digest(EVP_sha384(), parts); }

void aes_encrypt_in_place(std::span<uint8_t> data, ByteView key, ByteView iv, int flash_img) {
    aes_crypt(data, key, iv, flash_img, true);
}

Bytes aes_encrypt(ByteView data, ByteView key, ByteView iv, int flash_img) {
    Bytes out = copy_of(data);
    aes_crypt(out, key, iv, flash_img, true);
    return out;
}

Bytes aes_decrypt(ByteView data, ByteView key, ByteView iv, int flash_img) {
    Bytes out = copy_of(data);
    aes_crypt(out, key, iv, flash_img, false);
    return out;
}

namespace {

void xts_crypt(std::span<uint8_t> data, ByteView key, ByteView iv, bool encrypt) {
    if (data.empty()) return;
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_128_xts() : key.size() == 64 ? EVP_aes_256_xts() : nullptr;
    if (!cipher) xts_failure("XTS key of " + std::to_string(key.size()) + " bytes, expected 32 or 64");
    if (iv.size() != 16) xts_failure("XTS IV of " + std::to_string(iv.size()) + " bytes, expected 16");
    // Images are padded to 16 bytes before they are encrypted; anything else
    // would leave a rest that no data unit can hold.
    if (data.size() % 16 != 0)
        xts_failure("XTS data of " + std::to_string(data.size()) + " bytes is not a multiple of 16");

    // Tweak: the unit number as little-endian u32, then IV bytes 4..15. One
    // context serves every unit: the key is set once, the tweak per unit.
    Bytes tweak(iv.begin(), iv.end());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        xts_failure(openssl_error_text());
    uint8_t unit[32];
    uint32_t unit_number = 0;
    for (size_t pos = 0; pos < data.size(); pos += 32, ++unit_number) {
        write_u32_le(tweak, 0, unit_number);
        const size_t take = std::min<size_t>(32, data.size() - pos);
        std::fill(std::begin(unit), std::end(unit), 0);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), take, unit);
        // A 16-byte rest is the first block of a zero-filled unit; only it is
        // kept, and it is decrypted alone (XTS blocks stand on their own when
        // no ciphertext is stolen).
        const int n = static_cast<int>(encrypt ? sizeof unit : take);
        int len = 0;
        if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, tweak.data(), -1) != 1 ||
            EVP_CipherUpdate(ctx.get(), unit, &len, unit, n) != 1 || len != n)
            xts_failure(openssl_error_text());
        std::copy_n(unit, take, data.begin() + static_cast<std::ptrdiff_t>(pos));
    }
}

}  // namespace

void aes_xts_encrypt_in_place(std::span<uint8_t> data, ByteView key, ByteView iv) { xts_crypt(data, key, iv, true); }

Bytes aes_xts_encrypt(ByteView data, ByteView key, ByteView iv) {
    Bytes out = copy_of(data);
    xts_crypt(out, key, iv, true);
    return out;
}

Bytes aes_xts_decrypt(ByteView data, ByteView key, ByteView iv) {
    Bytes out = copy_of(data);
    xts_crypt(out, key, iv, false);
    return out;
}

}  // namespace qm
