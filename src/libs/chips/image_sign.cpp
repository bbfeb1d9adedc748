#include "libs/chips/image_sign.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "libs/core/ciphers.h"
#include "libs/core/errors.h"
#include "libs/core/log.h"

namespace qm {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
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
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Everything OpenSSL queued since the last call, oldest first.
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

// Logs the library's text as a plain line and ends the run with a diagnostic
// naming the key or text.
[[noreturn]] void signing_failed(const std::string& source, const std::string& problem) {
    std::string lib = take_library_errors();
    printf(lib.empty() ? problem : lib);
    fail(source + ": " + problem + (lib.empty() ? "" : " (" + lib + ")"));
}

// Keys are read without a password; an encrypted key must not prompt on the console.
int no_password(char*, int, int, void*) { return 0; }

Pkey read_key(const KeyText& key, bool is_private) {
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.pem.data(), static_cast<int>(key.pem.size())));
    if (!bio) signing_failed(key.source, "cannot read the key");
    Pkey pkey(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr)
                         : PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr));
    if (!pkey)
        signing_failed(key.source, is_private ? "not a readable PEM EC private key without password"
                                              : "not a readable PEM EC public key");
    if (!EVP_PKEY_is_a(pkey.get(), "EC"))
        signing_failed(key.source, is_private ? "the private key is not an EC key" : "the public key is not an EC key");
    return pkey;
}

size_t coordinate_length(EVP_PKEY* pkey, size_t coord_len) {
    if (coord_len) return coord_len;
    return static_cast<size_t>((EVP_PKEY_get_bits(pkey) + 7) / 8);
}

Bytes big_endian(const BIGNUM* n, size_t len, const std::string& source, const char* what) {
    Bytes out(len);
    if (BN_bn2binpad(n, out.data(), static_cast<int>(len)) < 0)
        signing_failed(source, std::string(what) + " does not fit " + std::to_string(len) + " bytes");
    return out;
}

Bytes public_key_bytes(EVP_PKEY* pkey, size_t coord_len, const std::string& source) {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
              EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    Bn bx(x), by(y);
    if (!ok) signing_failed(source, "the key has no public point");
    size_t len = coordinate_length(pkey, coord_len);
    Bytes out = big_endian(bx.get(), len, source, "the public key X coordinate");
    append(out, big_endian(by.get(), len, source, "the public key Y coordinate"));
    return out;
}

}  // namespace

Bytes ecc_public_key_bytes(const KeyText& public_key, size_t coord_len) {
    Pkey pkey = read_key(public_key, false);
    return public_key_bytes(pkey.get(), coord_len, public_key.source);
}

SignResult img_create_sign_data(ByteView data, const KeyText& private_key, const std::optional<KeyText>& public_key,
                                bool sha384, size_t coord_len) {
    Pkey priv = read_key(private_key, true);
    SignResult r;
    if (public_key) {
        r.pk_data = ecc_public_key_bytes(*public_key, coord_len);
    } else {
        printf("Get Public key from private key");
        r.pk_data = public_key_bytes(priv.get(), coord_len, private_key.source);
    }
    // The public key in use fixes the coordinate length of the signature too.
    size_t len = r.pk_data.size() / 2;
    printf("Public key: ", hexb(r.pk_data));
    r.pk_hash = sha384 ? img_create_sha384_data(r.pk_data) : img_create_sha256_data(r.pk_data);
    printf("Public key hash: ", hexb(r.pk_hash));

    if (sha384) printf("Using secp384r1");
    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t der_len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, sha384 ? EVP_sha384() : EVP_sha256(), nullptr, priv.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &der_len, data.data(), data.size()) != 1)
        signing_failed(private_key.source, "ECDSA signing failed");
    Bytes der(der_len);
    if (EVP_DigestSign(ctx.get(), der.data(), &der_len, data.data(), data.size()) != 1)
        signing_failed(private_key.source, "ECDSA signing failed");
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) signing_failed(private_key.source, "cannot decode the ECDSA signature");
    const BIGNUM* sr = nullptr;
    const BIGNUM* ss = nullptr;
    ECDSA_SIG_get0(sig.get(), &sr, &ss);
    Bytes signature = big_endian(sr, len, private_key.source, "the signature value r");
    append(signature, big_endian(ss, len, private_key.source, "the signature value s"));
    printf("Signature = ", hexb(signature));

    r.sign_block = int_to_4bytearray_l(static_cast<long long>(signature.size()));
    append(r.sign_block, signature);
    append(r.sign_block, get_crc32_bytearray(r.sign_block));
    return r;
}

Bytes base64_decode(std::string_view text, std::string_view what) {
    // Whole groups of four from the standard alphabet, '=' padding only at the
    // end; line breaks and blanks between groups are allowed.
    std::string compact;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
    size_t pad = 0;
    while (pad < 2 && pad < compact.size() && compact[compact.size() - 1 - pad] == '=') ++pad;
    bool ok = compact.size() % 4 == 0;
    for (size_t i = 0; ok && i < compact.size() - pad; ++i) {
        char c = compact[i];
        ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    }
    Bytes out(compact.size() / 4 * 3);
    if (ok && !compact.empty()) {
        int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
        ok = n == static_cast<int>(out.size());
    }
    if (!ok) {
        ERR_clear_error();
        printf_red("[Error] ", what, " is not valid base64 text");
        stop_run(1);
    }
    out.resize(out.size() - pad);
    return out;
}

}  // namespace qm
