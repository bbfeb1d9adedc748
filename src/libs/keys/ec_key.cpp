#include "libs/keys/ec_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "libs/core/error.h"

namespace qm {

namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Everything the crypto library queued since the last call, oldest first.
std::string take_library_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

// The library's text is what the log shows; our own words only when it has
// none.
[[noreturn]] void key_failed(const std::string& problem) {
    std::string lib = take_library_errors();
    fail_log_line(lib.empty() ? problem : lib);
}

// Keys are read without a password; an encrypted key must not prompt on the console.
int no_password(char*, int, int, void*) { return 0; }

std::shared_ptr<EVP_PKEY> read_pem(const KeyText& key, bool is_private) {
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.pem.data(), static_cast<int>(key.pem.size())));
    if (!bio) key_failed("cannot read the key");
    std::shared_ptr<EVP_PKEY> pkey(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr)
                                              : PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr),
                                   EVP_PKEY_free);
    if (!pkey)
        key_failed(is_private ? "not a readable PEM EC private key without password"
                              : "not a readable PEM EC public key");
    if (!EVP_PKEY_is_a(pkey.get(), "EC"))
        key_failed(is_private ? "the private key is not an EC key" : "the public key is not an EC key");
    return pkey;
}

size_t coordinate_length(EVP_PKEY* pkey, size_t coordinate_len) {
    if (coordinate_len) return coordinate_len;
    return static_cast<size_t>((EVP_PKEY_get_bits(pkey) + 7) / 8);
}

Bytes big_endian(const BIGNUM* n, size_t len, const char* what) {
    Bytes out(len);
    if (BN_bn2binpad(n, out.data(), static_cast<int>(len)) < 0)
        key_failed(std::string(what) + " does not fit " + std::to_string(len) + " bytes");
    return out;
}

}  // namespace

std::string pem_from_key_text(std::string_view body, std::string_view label) {
    std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
    for (size_t i = 0; i < body.size(); i += 64) {
        pem += body.substr(i, 64);
        pem += '\n';
    }
    pem += "-----END " + std::string(label) + "-----\n";
    return pem;
}

EcKey::EcKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}

EcKey EcKey::read_private(const KeyText& key) { return EcKey(read_pem(key, true)); }

EcKey EcKey::read_public(const KeyText& key) { return EcKey(read_pem(key, false)); }

Bytes EcKey::public_bytes(size_t coordinate_len) const {
    ERR_clear_error();
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
              EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    Bn bx(x), by(y);
    if (!ok) key_failed("the key has no public point");
    size_t len = coordinate_length(pkey_.get(), coordinate_len);
    Bytes out = big_endian(bx.get(), len, "the public key X coordinate");
    append(out, big_endian(by.get(), len, "the public key Y coordinate"));
    return out;
}

Bytes EcKey::sign(ByteView data, SignatureDigest digest, size_t coordinate_len) const {
    ERR_clear_error();
    const EVP_MD* md = digest == SignatureDigest::sha384 ? EVP_sha384() : EVP_sha256();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t der_len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &der_len, data.data(), data.size()) != 1)
        key_failed("ECDSA signing failed");
    Bytes der(der_len);
    if (EVP_DigestSign(ctx.get(), der.data(), &der_len, data.data(), data.size()) != 1)
        key_failed("ECDSA signing failed");
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) key_failed("cannot decode the ECDSA signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    size_t len = coordinate_length(pkey_.get(), coordinate_len);
    Bytes signature = big_endian(r, len, "the signature value r");
    append(signature, big_endian(s, len, "the signature value s"));
    return signature;
}

}  // namespace qm
