#pragma once
// Fixtures of the image tests (chips, formats, keys, e2e): synthetic images,
// test keys made with OpenSSL at test time, and reference checks straight from
// the OpenSSL EVP API and zlib, so that outputs are judged by other code than
// the code that wrote them.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/core/bytes.h"
#include "libs/formats/boot_header.h"

namespace imgtest {

using qm::Bytes;
using qm::ByteView;

// ---- little-endian fields and CRCs, done here by hand ----

inline uint32_t u32(ByteView b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void set_u32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t crc(ByteView b, size_t from, size_t to) {
    return uint32_t(::crc32(0L, b.data() + from, static_cast<uInt>(to - from)));
}
inline uint32_t crc(ByteView b) { return crc(b, 0, b.size()); }
inline Bytes slice(ByteView b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }
inline Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }
inline Bytes cat(ByteView a, ByteView b) {
    Bytes r(a.begin(), a.end());
    r.insert(r.end(), b.begin(), b.end());
    return r;
}
inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- digests and ciphers ----

inline Bytes md(const EVP_MD* type, ByteView data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, type, nullptr) != 1) throw std::runtime_error("digest");
    out.resize(n);
    return out;
}
inline Bytes sha256(ByteView d) { return md(EVP_sha256(), d); }
inline Bytes sha384(ByteView d) { return md(EVP_sha384(), d); }

inline Bytes cipher(const EVP_CIPHER* c, ByteView key, ByteView iv, ByteView data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    if (EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.data(), encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        throw std::runtime_error("cipher");
    out.resize(size_t(n + m));
    return out;
}
inline Bytes aes_ctr_decrypt(ByteView key, ByteView iv, ByteView data) {
    auto* c = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    return cipher(c, key, iv, data, false);
}
inline Bytes aes_cbc_decrypt(ByteView key, ByteView iv, ByteView data) {
    auto* c = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    return cipher(c, key, iv, data, false);
}
// XTS over 32-byte units; tweak = unit number (u32 LE) + IV bytes 4..16; a
// 16-byte rest is the first block of the next unit.
inline Bytes xts_decrypt(ByteView key, ByteView iv, ByteView data) {
    Bytes out;
    for (size_t at = 0, unit = 0; at < data.size(); at += 32, ++unit) {
        Bytes tweak(16);
        for (int i = 0; i < 4; ++i) tweak[i] = uint8_t(unit >> (8 * i));
        std::memcpy(tweak.data() + 4, iv.data() + 4, 12);
        size_t n = std::min<size_t>(32, data.size() - at);
        Bytes part = cipher(key.size() == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts(), key, tweak,
                            data.subspan(at, n), false);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ---- keys ----

// An EC key pair given as its private scalar `d` and its public point
// (04 || X || Y) on `group` ("prime256v1", "secp384r1"), as published test
// vectors give them; empty when OpenSSL refuses them.
inline std::shared_ptr<EVP_PKEY> key_from_scalar(const char* group, ByteView d, ByteView point) {
    BIGNUM* bn = BN_bin2bn(d.data(), int(d.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, "group", group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, "pub", point.data(), point.size());
    OSSL_PARAM_BLD_push_BN(bld, "priv", bn);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

struct TestKey {
    std::shared_ptr<EVP_PKEY> pkey;
    std::string private_pem;  // SEC1 "EC PRIVATE KEY"
    std::string public_pem;   // "PUBLIC KEY"
    Bytes xy;                 // uncompressed point without its 0x04
};

inline std::string bio_text(BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string s(p, size_t(n));
    BIO_free(bio);
    return s;
}

inline TestKey make_key(const char* curve) {
    TestKey k;
    k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), EVP_PKEY_free);
    if (!k.pkey) throw std::runtime_error("keygen");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, k.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    k.private_pem = bio_text(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k.pkey.get());
    k.public_pem = bio_text(b);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
    Bytes point(n);
    EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), n, &n);
    k.xy.assign(point.begin() + 1, point.end());
    return k;
}
inline const TestKey& p256() {
    static TestKey k = make_key("P-256");
    return k;
}
inline const TestKey& p384() {
    static TestKey k = make_key("P-384");
    return k;
}
// The base64 body of a PEM text (what the *_str options take).
inline std::string pem_body(const std::string& pem) {
    std::string body;
    size_t start = pem.find('\n') + 1, end = pem.find("-----END");
    for (size_t i = start; i < end; ++i)
        if (pem[i] != '\n') body += pem[i];
    return body;
}

// True when r || s verifies over `data` with the digest and key.
inline bool verify(const TestKey& key, ByteView data, ByteView rs, bool sha384_digest) {
    size_t l = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), int(l), nullptr), BN_bin2bn(rs.data() + l, int(l), nullptr));
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, sha384_digest ? EVP_sha384() : EVP_sha256(), nullptr,
                                   key.pkey.get()) == 1 &&
              EVP_DigestVerify(ctx, der, size_t(der_len), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// r || s of an ECDSA signature made by OpenSSL over a digest (as a signer
// elsewhere makes it); with `der`, the DER form `openssl pkeyutl` writes.
inline Bytes openssl_sign_digest(const TestKey& key, ByteView digest, bool der = false) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey.get(), nullptr);
    size_t len = 0;
    Bytes sig;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1) {
        sig.resize(len);
        if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) != 1) sig.clear();
        sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    if (sig.empty()) throw std::runtime_error("OpenSSL signing failed");
    if (der) return sig;
    const unsigned char* p = sig.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    size_t l = key.xy.size() / 2;
    Bytes rs(2 * l);
    BN_bn2binpad(ECDSA_SIG_get0_r(s), rs.data(), int(l));
    BN_bn2binpad(ECDSA_SIG_get0_s(s), rs.data() + l, int(l));
    ECDSA_SIG_free(s);
    return rs;
}

// PEM of a private key encrypted with `password` (PKCS#8, AES-256-CBC).
inline std::string encrypted_pem(const TestKey& key, const char* password) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key.pkey.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>(password));
    return bio_text(b);
}

inline std::string base64(ByteView data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
    out.resize(size_t(n));
    return out;
}

// ---- synthetic images ----

inline Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

// A flash image: magic, image offset, xip_addr 0, flags and hash-ignore
// clear, every other byte a pattern (boot area padding included).
inline Bytes flash_image(const qm::HeaderGeometry& g, uint32_t offset, size_t data_len, uint32_t seed = 1) {
    Bytes img = pattern(offset + data_len, seed);
    std::memcpy(img.data(), "QXNP", 4);
    set_u32(img, g.image_offset_at, offset);
    set_u32(img, g.xip_at, 0);
    img[g.flags_at] = 0;
    img[g.hash_cfg_at] = 0;
    return img;
}

// A RAM image as a linker writes it: header, segment header with the load
// address and the "SEGH" tag, then the segment data.
inline Bytes ram_image(const qm::HeaderGeometry& g, uint32_t load_address, size_t data_len, uint32_t seed = 2) {
    Bytes img = pattern(g.header_len + 16 + data_len, seed);
    std::memcpy(img.data(), "QXAP", 4);
    set_u32(img, g.xip_at, 0);
    img[g.flags_at] = 0;
    img[g.hash_cfg_at] = 0;
    set_u32(img, g.header_len, load_address);
    std::memcpy(img.data() + g.header_len + 4, "SEGH", 4);
    return img;
}

// The header CRC stands at header_len - 4 (qm510 with a 48-byte hash: 268).
inline void expect_header_crc(ByteView out, size_t header_len) {
    EXPECT_EQ(u32(out, header_len - 4), crc(out, 0, header_len - 4)) << "header CRC of " << header_len << " bytes";
}

}  // namespace imgtest
