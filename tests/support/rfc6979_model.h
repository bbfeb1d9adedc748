#pragma once
// A model of deterministic ECDSA (RFC 6979, section 3.2) written from the
// RFC with OpenSSL's big numbers and curve arithmetic, so that a signature
// made by qmpost's own signer can be compared with one made by other means.
// The HMAC is the hash of the digest (SHA-256 for 32 bytes, SHA-384 for 48).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <stdexcept>

#include "libs/core/bytes.h"

namespace qmtest::rfc6979 {

namespace detail {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

inline Bn bn() { return Bn(BN_new()); }

inline void require(bool ok) {
    if (!ok) throw std::runtime_error("RFC 6979 model: OpenSSL failed");
}

// bits2int: the leftmost qlen bits of `b` as an integer.
inline Bn bits2int(qm::ByteView b, int qlen) {
    Bn x(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    require(x != nullptr);
    const int blen = static_cast<int>(b.size()) * 8;
    if (blen > qlen) require(BN_rshift(x.get(), x.get(), blen - qlen) == 1);
    return x;
}

inline qm::Bytes int2octets(const BIGNUM* x, int rlen) {
    qm::Bytes out(static_cast<size_t>(rlen));
    require(BN_bn2binpad(x, out.data(), rlen) == rlen);
    return out;
}

inline qm::Bytes hmac(const EVP_MD* md, qm::ByteView key, qm::ByteView data) {
    qm::Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    require(HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) != nullptr);
    return out;
}

inline qm::Bytes join(std::initializer_list<qm::ByteView> parts) {
    qm::Bytes out;
    for (qm::ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace detail

// r || s, each in the curve's length, over `digest` with the private key of `key`.
inline qm::Bytes sign_digest(EVP_PKEY* key, qm::ByteView digest) {
    using namespace detail;
    char group_name[64] = {};
    require(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group_name, sizeof group_name, nullptr) ==
            1);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(group_name)),
                                                              EC_GROUP_free);
    require(group != nullptr);
    BIGNUM* d_raw = nullptr;
    require(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d_raw) == 1);
    Bn d(d_raw);
    const BIGNUM* q = EC_GROUP_get0_order(group.get());
    const int qlen = BN_num_bits(q);
    const int rlen = (qlen + 7) / 8;
    const EVP_MD* md = digest.size() == 48 ? EVP_sha384() : EVP_sha256();
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);

    // bits2octets(h1): bits2int, reduced mod q once.
    Bn e = bits2int(digest, qlen);
    Bn z2 = bn();
    require(BN_nnmod(z2.get(), e.get(), q, ctx.get()) == 1);
    const qm::Bytes x_octets = int2octets(d.get(), rlen), h_octets = int2octets(z2.get(), rlen);

    const size_t hlen = digest.size() == 48 ? 48 : 32;
    qm::Bytes v(hlen, 0x01), k(hlen, 0x00);
    const qm::Bytes zero{0x00}, one{0x01};
    k = hmac(md, k, join({v, zero, x_octets, h_octets}));
    v = hmac(md, k, v);
    k = hmac(md, k, join({v, one, x_octets, h_octets}));
    v = hmac(md, k, v);
    for (;;) {
        qm::Bytes t;
        while (static_cast<int>(t.size()) * 8 < qlen) {
            v = hmac(md, k, v);
            t.insert(t.end(), v.begin(), v.end());
        }
        Bn nonce = bits2int(t, qlen);
        if (!BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), q) < 0) {
            std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
            Bn x = bn(), r = bn(), s = bn(), kinv = bn(), rd = bn();
            require(point && EC_POINT_mul(group.get(), point.get(), nonce.get(), nullptr, nullptr, ctx.get()) == 1 &&
                    EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, ctx.get()) == 1 &&
                    BN_nnmod(r.get(), x.get(), q, ctx.get()) == 1);
            // s = k^-1 (e + r d) mod q
            require(BN_mod_inverse(kinv.get(), nonce.get(), q, ctx.get()) != nullptr &&
                    BN_mod_mul(rd.get(), r.get(), d.get(), q, ctx.get()) == 1 &&
                    BN_mod_add(s.get(), e.get(), rd.get(), q, ctx.get()) == 1 &&
                    BN_mod_mul(s.get(), s.get(), kinv.get(), q, ctx.get()) == 1);
            if (!BN_is_zero(r.get()) && !BN_is_zero(s.get()))
                return join({int2octets(r.get(), rlen), int2octets(s.get(), rlen)});
        }
        k = hmac(md, k, join({v, zero}));
        v = hmac(md, k, v);
    }
}

}  // namespace qmtest::rfc6979
