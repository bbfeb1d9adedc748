/*
 * Checks an ECDSA signature given as raw r || s against a public key given as raw X || Y,
 * reporting the outcome as a SignatureCheck with a reason instead of failing. The curve is
 * inferred from the key length alone, and the signature must be exactly as long as the key. The
 * key is built from parameters and then checked as a valid point; r || s is re-encoded as DER, and
 * the data, possibly in several parts, is hashed as one stream by OpenSSL's digest-verify.
 */
#include "libs/keys/ec_verify.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "libs/core/error.h"
#include "libs/keys/ec_key.h"

namespace qm {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// The queued library text, if any, is appended in parentheses and the queue is drained by the same
// call.
SignatureCheck refused(std::string reason) {
    std::string lib = take_library_errors();
    if (!lib.empty()) reason += " (" + lib + ")";
    return {false, std::move(reason)};
}

}  // namespace

std::string curve_of_coordinates(size_t len) {
    // 64 bytes mean P-256, 96 mean P-384; any other length gives an empty name, which verify_ecdsa
    // refuses.
    return len == 64 ? "P-256" : len == 96 ? "P-384" : "";
}

SignatureCheck verify_ecdsa(ByteView coordinates, ByteView data, SignatureDigest digest, ByteView signature) {
    // A single buffer becomes a one-element span for the general overload.
    const ByteView parts[] = {data};
    return verify_ecdsa(coordinates, std::span<const ByteView>(parts), digest, signature);
}

SignatureCheck verify_ecdsa(ByteView coordinates, std::span<const ByteView> data, SignatureDigest digest,
                            ByteView signature) {
    ERR_clear_error();
    const std::string curve = curve_of_coordinates(coordinates.size());
    if (curve.empty())
        return {false, "public key of " + std::to_string(coordinates.size()) + " bytes is neither P-256 (64) nor P-384 (96)"};
    // r and s each take one coordinate's length, e.g. 64 bytes for P-256.
    if (signature.size() != coordinates.size())
        return {false, "signature of " + std::to_string(signature.size()) + " bytes, " + curve + " needs " +
                           std::to_string(coordinates.size())};
    // 0x04 marks the uncompressed point encoding the key parameters expect.
    Bytes point{0x04};
    append(point, coordinates);
    BldPtr bld(OSSL_PARAM_BLD_new());
    const char* group = curve == "P-256" ? "prime256v1" : "secp384r1";
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return refused("cannot build the public key");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    CtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !raw)
        return refused("the public key is not a point of " + curve);
    PkeyPtr pkey(raw);
    CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // EVP_PKEY_public_check validates the point beyond what building the key checked.
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return refused("the public key is not a valid point of " + curve);

    const size_t half = signature.size() / 2;
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return refused("cannot take the signature apart");
    }
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) return refused("cannot encode the signature");
    // From here the DER buffer is freed on every return.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
    MdCtxPtr ctx(EVP_MD_CTX_new());
    const EVP_MD* md = digest == SignatureDigest::sha384 ? EVP_sha384() : EVP_sha256();
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) != 1)
        return refused("cannot start the verification");
    for (ByteView part : data)
        if (!part.empty() && EVP_DigestVerifyUpdate(ctx.get(), part.data(), part.size()) != 1)
            return refused("cannot digest the data");
    // DigestVerifyFinal returns 1 on a match, 0 on a mismatch and a negative value on error; both
    // non-matches give the same reason.
    const int rc = EVP_DigestVerifyFinal(ctx.get(), der, static_cast<size_t>(der_len));
    if (rc == 1) {
        ERR_clear_error();
        return {true, {}};
    }
    ERR_clear_error();
    return {false, "the signature does not match the data and the public key"};
}

Bytes public_coordinates_of(const KeyText& key) {
    // Any PEM naming a private key is read as one without a passphrase and reduced to its public
    // coordinates at the curve's own width.
    if (key.pem.find("PRIVATE KEY") != std::string::npos) return EcKey::read_private(key).public_bytes(0);
    return EcKey::read_public(key).public_bytes(0);
}

}  // namespace qm
