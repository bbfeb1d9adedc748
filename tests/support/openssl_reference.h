#pragma once
// Reference ciphers for the efuse file and user data tests, straight from the
// OpenSSL EVP API, so that outputs are checked by other means than the code
// that wrote them.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/bytes.h"

namespace qmtest::evp {

inline qm::Bytes run_cipher(const EVP_CIPHER* cipher, qm::ByteView key, qm::ByteView iv, qm::ByteView data,
                            bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    qm::Bytes out(data.size() + 32);
    int n = 0, m = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OpenSSL cipher failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline const EVP_CIPHER* aes_cbc(size_t key_len) {
    return key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}
inline const EVP_CIPHER* aes_ctr(size_t key_len) {
    return key_len == 16 ? EVP_aes_128_ctr() : key_len == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
}

inline qm::Bytes sha256(qm::ByteView data) {
    qm::Bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("OpenSSL digest failed");
    return out;
}

inline qm::Bytes pincode_key(std::string_view pincode) {
    return sha256(qm::ByteView(reinterpret_cast<const uint8_t*>(pincode.data()), pincode.size()));
}

// Builds a protected efuse data file: CRC header, AES-128-CBC under the
// security key, and the AES-256-CBC pincode layer when a pincode is given.
inline qm::Bytes protect(qm::ByteView plain, qm::ByteView sec_key, qm::ByteView sec_iv,
                         std::string_view pincode = {}) {
    qm::Bytes body = run_cipher(EVP_aes_128_cbc(), sec_key, sec_iv, plain, true);
    qm::Bytes file(4096, 0);
    qm::put_bytes(file, 0, qm::crc32_le_bytes(plain));
    if (!pincode.empty()) {
        body = run_cipher(EVP_aes_256_cbc(), pincode_key(pincode), sec_iv, body, true);
        file[5] = 1;
    }
    qm::append(file, body);
    return file;
}

// Removes both layers of a protected file (the pincode layer when byte 5 is 1).
inline qm::Bytes unprotect(qm::ByteView file, qm::ByteView sec_key, qm::ByteView sec_iv,
                           std::string_view pincode = {}) {
    qm::Bytes body(file.begin() + 4096, file.end());
    if (file[5] == 1) body = run_cipher(EVP_aes_256_cbc(), pincode_key(pincode), sec_iv, body, false);
    return run_cipher(EVP_aes_128_cbc(), sec_key, sec_iv, body, false);
}

// Writes a configuration setting the security key and IV into `dir` and
// returns the environment entry that points qmpost at it.
inline std::vector<std::string> security_conf_env(const std::filesystem::path& dir, qm::ByteView key,
                                                  qm::ByteView iv) {
    auto conf = dir / "conf.toml";
    std::ofstream(conf) << "[security]\nkey = \"" << qm::bytes_to_hex(key) << "\"\niv = \"" << qm::bytes_to_hex(iv)
                        << "\"\n";
    return {"QMPOST_CONF=" + conf.string()};
}

}  // namespace qmtest::evp
