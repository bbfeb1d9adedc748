#include "libs/core/ciphers.h"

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

// One pass of an EVP cipher over the whole buffer, without padding. Returns
// false with `error` set when OpenSSL refuses the key, IV or data.
bool evp_crypt(const EVP_CIPHER* cipher, ByteView data, ByteView key, ByteView iv, bool encrypt, Bytes& out,
               std::string& error) {
    out.clear();
    if (data.empty()) return true;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        error = openssl_error_text();
        return false;
    }
    int len1 = 0, len2 = 0;
    out.resize(data.size() + 32);
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len1, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) {
        error = openssl_error_text();
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(len1 + len2));
    return true;
}

Bytes digest(const EVP_MD* md, ByteView data) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        fail("digest failed: " + openssl_error_text());
    out.resize(len);
    return out;
}

const EVP_CIPHER* aes_cipher(size_t key_len, bool ctr) {
    switch (key_len) {
        case 16: return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
        case 24: return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
        case 32: return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
        default: return nullptr;
    }
}

Bytes aes_crypt(ByteView data, ByteView key, ByteView iv, int flash_img, bool encrypt) {
    const bool ctr = flash_img != 0;
    const char* mode = ctr ? "AES-CTR" : "AES-CBC";
    const EVP_CIPHER* cipher = aes_cipher(key.size(), ctr);
    if (!cipher)
        fail(std::string(mode) + ": key of " + std::to_string(key.size()) + " bytes, expected 16, 24 or 32");
    if (iv.size() != 16) fail(std::string(mode) + ": IV of " + std::to_string(iv.size()) + " bytes, expected 16");
    if (!ctr && data.size() % 16 != 0)
        fail("AES-CBC: data of " + std::to_string(data.size()) + " bytes is not a multiple of 16");
    Bytes out;
    std::string error;
    if (!evp_crypt(cipher, data, key, iv, encrypt, out, error)) fail(std::string(mode) + ": " + error);
    return out;
}

// Failures of the XTS scheme are shown to the user in red and end the run.
[[noreturn]] void xts_failure(const std::string& text) { throw Error(ErrorKind::error_line, "Error: " + text); }

}  // namespace

Bytes img_create_sha256_data(ByteView data) { return digest(EVP_sha256(), data); }
Bytes img_create_sha384_data(ByteView data) { return digest(EVP_sha384(), data); }

Bytes img_create_encrypt_data(ByteView data, ByteView key, ByteView iv, int flash_img) {
    return aes_crypt(data, key, iv, flash_img, true);
}

Bytes img_create_decrypt_data(ByteView data, ByteView key, ByteView iv, int flash_img) {
    return aes_crypt(data, key, iv, flash_img, false);
}

namespace {

Bytes xts_crypt(ByteView data, ByteView key, ByteView iv, bool encrypt) {
    if (data.empty()) return {};
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_128_xts() : key.size() == 64 ? EVP_aes_256_xts() : nullptr;
    if (!cipher) xts_failure("XTS key of " + std::to_string(key.size()) + " bytes, expected 32 or 64");
    if (iv.size() != 16) xts_failure("XTS IV of " + std::to_string(iv.size()) + " bytes, expected 16");
    // Images are padded to 16 bytes before they are encrypted; anything else
    // would leave a rest that no data unit can hold.
    if (data.size() % 16 != 0)
        xts_failure("XTS data of " + std::to_string(data.size()) + " bytes is not a multiple of 16");

    // Tweak: the unit number as little-endian u32, then IV bytes 4..15.
    Bytes tweak(iv.begin(), iv.end());
    Bytes out;
    out.reserve(data.size());
    Bytes unit(32), result;
    std::string error;
    uint32_t unit_number = 0;
    for (size_t pos = 0; pos < data.size(); pos += 32, ++unit_number) {
        write_u32_le(tweak, 0, unit_number);
        const size_t take = std::min<size_t>(32, data.size() - pos);
        std::fill(unit.begin(), unit.end(), 0);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), take, unit.begin());
        // A 16-byte rest is the first block of a zero-filled unit; only it is
        // kept, and it is decrypted alone (XTS blocks stand on their own when
        // no ciphertext is stolen).
        ByteView in = encrypt ? ByteView(unit) : ByteView(unit).first(take);
        if (!evp_crypt(cipher, in, key, tweak, encrypt, result, error)) xts_failure(error);
        out.insert(out.end(), result.begin(), result.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

}  // namespace

Bytes img_create_encrypt_data_xts(ByteView data, ByteView key, ByteView iv) { return xts_crypt(data, key, iv, true); }
Bytes img_create_decrypt_data_xts(ByteView data, ByteView key, ByteView iv) { return xts_crypt(data, key, iv, false); }

}  // namespace qm
