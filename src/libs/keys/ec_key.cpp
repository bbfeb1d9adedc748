/*
 * Reads PEM EC keys through OpenSSL, builds keys from raw point or scalar bytes, signs with
 * mbedTLS and verifies with OpenSSL. Every entry that reports library failures first clears
 * OpenSSL's error queue, so key_failed shows only what the current call queued, while key_refused
 * discards the queue and reports in its own words. A password callback records whether a
 * passphrase was asked for and never prompts, which is how encrypted keys are told apart from
 * unreadable ones. For signing, the private scalar is copied out of the EVP_PKEY into a buffer
 * that is cleansed on exit and handed to mbedTLS, which returns r || s; verification re-encodes r
 * || s as DER for OpenSSL.
 */
#include "libs/keys/ec_key.h"

#include <fmt/format.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "libs/core/error.h"

namespace qm {

namespace {

// Deleters let std::unique_ptr release each OpenSSL object on every exit path of the functions
// below.
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
// BN_clear_free zeroes the digits before freeing, which is why Bn is used for private scalars.
struct BnClearFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;

// The library's text is what the log shows; our own words only when it has
// none.
[[noreturn]] void key_failed(const std::string& problem) {
    std::string lib = take_library_errors();
    fail_log_line(lib.empty() ? problem : lib);
}

[[noreturn]] void key_refused(const std::string& text) {
    // The queue is dropped so a refusal carries only its own text, and no later report picks up
    // these library messages.
    ERR_clear_error();
    fail_error_line(text);
}

// Wipes a buffer that held key material when it goes.
struct Wiped {
    Bytes bytes;
    explicit Wiped(size_t n) : bytes(n) {}
    // OPENSSL_cleanse is used because a plain memset of a buffer about to die may be removed by
    // the compiler.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The password callback: hands over the passphrase, or notes that one was
// asked for and refuses (a key read here never prompts on the console).
struct PassphraseRequest {
    const std::string* passphrase = nullptr;
    bool asked = false;
};
// asked is set before anything else so the caller learns the key is encrypted even when -1 is
// returned; -1 is also returned when the passphrase is longer than OpenSSL's `size` bytes, so it
// is never truncated.
int give_passphrase(char* buf, int size, int, void* u) {
    auto* req = static_cast<PassphraseRequest*>(u);
    req->asked = true;
    if (!req->passphrase || req->passphrase->size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, req->passphrase->data(), req->passphrase->size());
    return static_cast<int>(req->passphrase->size());
}

EVP_PKEY* parse_pem(const KeyText& key, bool is_private, PassphraseRequest& req) {
    // The memory BIO reads the PEM text in place, so it must not outlive `key`.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.pem.data(), static_cast<int>(key.pem.size())));
    if (!bio) key_failed("cannot read the key");
    return is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, give_passphrase, &req)
                      : PEM_read_bio_PUBKEY(bio.get(), nullptr, give_passphrase, &req);
}

EcCurve accepted_curve(EVP_PKEY* pkey, std::string_view source) {
    // A key whose group has no name makes this call fail and is refused below.
    char name[80] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1)
        key_refused(std::string(source) + ": the key has no named curve; only P-256 (prime256v1) and P-384 "
                                          "(secp384r1) keys are accepted");
    std::string_view n(name, len);
    // A curve is matched under each name OpenSSL may report for it, so any alias of P-256 or P-384
    // is accepted.
    if (n == "prime256v1" || n == "P-256" || n == "secp256r1") return EcCurve::p256;
    if (n == "secp384r1" || n == "P-384") return EcCurve::p384;
    key_refused(std::string(source) + ": the key is on curve " + std::string(n) +
                "; only P-256 (prime256v1) and P-384 (secp384r1) keys are accepted");
}

std::shared_ptr<EVP_PKEY> read_pem(const KeyText& key, bool is_private, const std::string* passphrase) {
    ERR_clear_error();
    PassphraseRequest req{passphrase, false};
    std::shared_ptr<EVP_PKEY> pkey(parse_pem(key, is_private, req), EVP_PKEY_free);
    // A failed parse after the callback ran is put down to the passphrase: wrong when one was
    // given, missing when none was; both are refused in plain words rather than with the
    // decryption errors.
    if (!pkey && req.asked) {
        key_refused(passphrase ? key.source + ": the passphrase does not open this encrypted private key"
                               : key.source + ": the private key is encrypted and no passphrase was given "
                                              "(--passphrase)");
    }
    if (!pkey)
        key_failed(is_private ? "not a readable PEM EC private key" : "not a readable PEM EC public key");
    // The PEM readers also accept non-EC keys, so only EC keys go on to the curve check in the
    // callers.
    if (!EVP_PKEY_is_a(pkey.get(), "EC"))
        key_failed(is_private ? "the private key is not an EC key" : "the public key is not an EC key");
    return pkey;
}

Bytes big_endian(const BIGNUM* n, size_t len, const char* what) {
    Bytes out(len);
    // BN_bn2binpad left-pads with zeros to exactly len bytes and returns -1 when the value needs
    // more, e.g. a 33-byte value asked for in 32.
    if (BN_bn2binpad(n, out.data(), static_cast<int>(len)) < 0)
        key_failed(std::string(what) + " does not fit " + std::to_string(len) + " bytes");
    return out;
}

const char* group_name(EcCurve curve) { return curve == EcCurve::p256 ? "prime256v1" : "secp384r1"; }

// A key of `curve` from parameters: the public point, and the private scalar when given.
std::shared_ptr<EVP_PKEY> key_from_params(EcCurve curve, ByteView point, const BIGNUM* d) {
    ERR_clear_error();
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    // The && chain stops at the first failed push; the private scalar is pushed only when `d` is
    // given.
    bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name(curve), 0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
              (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) == 1);
    if (!ok) key_failed("cannot build the EC key");
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    // Returning nullptr lets each caller word the failure: from_public_bytes refuses the bytes,
    // from_private_scalar reports a failed build.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// mbedTLS blinds its scalar multiplication with random values; they do not
// change the signature.
int blinding_random(void*, unsigned char* out, size_t len) {
    // mbedTLS expects 0 from its random callback on success, so RAND_bytes' 1 is mapped to 0 and
    // anything else to its random-failure code.
    return RAND_bytes(out, static_cast<int>(len)) == 1 ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

// RFC 6979 deterministic ECDSA by mbedTLS (OpenSSL 3.0 has no deterministic
// nonce). r and s come back big-endian, each in `len` bytes.
Bytes mbedtls_sign_det(EcCurve curve, ByteView d, ByteView digest, size_t len) {
    mbedtls_ecp_group grp;
    mbedtls_mpi md, r, s;
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&md);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    // RFC 6979 derives the nonce with HMAC over this hash, so it must match the digest: 48 bytes
    // select SHA-384, any other length SHA-256, and sign_digest admits only 32 or 48.
    const mbedtls_md_type_t hash = digest.size() == 48 ? MBEDTLS_MD_SHA384 : MBEDTLS_MD_SHA256;
    Bytes out(2 * len);
    int rc = mbedtls_ecp_group_load(&grp, curve == EcCurve::p256 ? MBEDTLS_ECP_DP_SECP256R1 : MBEDTLS_ECP_DP_SECP384R1);
    // The scalar is read as an unsigned big-endian integer.
    if (rc == 0) rc = mbedtls_mpi_read_binary(&md, d.data(), d.size());
    if (rc == 0)
        rc = mbedtls_ecdsa_sign_det_ext(&grp, &r, &s, &md, digest.data(), digest.size(), hash, blinding_random, nullptr);
    // mbedtls_mpi_write_binary left-pads r and s with zeros to len bytes and fails if either needs
    // more.
    if (rc == 0) rc = mbedtls_mpi_write_binary(&r, out.data(), len);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&s, out.data() + len, len);
    // mbedtls_mpi_free wipes the limbs it frees.
    mbedtls_mpi_free(&md);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    mbedtls_ecp_group_free(&grp);
    // Failure is reported only after all numbers are freed; the code is printed negated, e.g. rc =
    // -0x4f80 appears as "-0x4f80".
    if (rc != 0) fail_log_line(fmt::format("ECDSA signing failed (mbedTLS error -0x{:04x})", -rc));
    return out;
}

}  // namespace

// The PEM characters are wiped in place before the string releases them.
KeyText::~KeyText() { OPENSSL_cleanse(pem.data(), pem.size()); }

std::string pem_from_key_text(std::string_view body, std::string_view label) {
    std::string pem;
    // Room for the body, one newline per 64 characters, both labels and the fixed armour text.
    pem.reserve(body.size() + body.size() / 64 + 2 * label.size() + 40);
    pem = "-----BEGIN " + std::string(label) + "-----\n";
    // A 130-character body gives lines of 64, 64 and 2 characters; an empty body gives only the
    // BEGIN and END lines.
    for (size_t i = 0; i < body.size(); i += 64) {
        pem += body.substr(i, 64);
        pem += '\n';
    }
    pem += "-----END " + std::string(label) + "-----\n";
    return pem;
}

std::string_view curve_name(EcCurve curve) { return curve == EcCurve::p256 ? "P-256" : "P-384"; }

size_t curve_bytes(EcCurve curve) { return curve == EcCurve::p256 ? 32 : 48; }

// The key is parsed with no passphrase, so an encrypted key makes the callback ask and fail; an
// unencrypted key is parsed and freed at once. The queue is cleared on both sides so this probe
// leaves no errors behind.
bool private_key_needs_passphrase(const KeyText& key) {
    ERR_clear_error();
    PassphraseRequest req;
    EVP_PKEY_free(parse_pem(key, true, req));
    ERR_clear_error();
    return req.asked;
}

EcKey::EcKey(std::shared_ptr<EVP_PKEY> pkey, EcCurve curve, std::string source)
    : pkey_(std::move(pkey)), curve_(curve), source_(std::move(source)) {}

EcKey EcKey::read_private(const KeyText& key, const std::string* passphrase) {
    auto pkey = read_pem(key, true, passphrase);
    // The curve is checked only after read_pem has made sure the key is EC.
    EcCurve curve = accepted_curve(pkey.get(), key.source);
    return EcKey(std::move(pkey), curve, key.source);
}

EcKey EcKey::read_public(const KeyText& key) {
    auto pkey = read_pem(key, false, nullptr);
    EcCurve curve = accepted_curve(pkey.get(), key.source);
    return EcKey(std::move(pkey), curve, key.source);
}

EcKey EcKey::from_public_bytes(ByteView xy, EcCurve curve, std::string_view source) {
    const size_t n = curve_bytes(curve);
    const size_t half = xy.size() / 2;
    bool ok = xy.size() % 2 == 0 && half >= n;
    // Each half may be wider than the curve needs, but only by leading zeros: with n = 32 and 132
    // bytes, half = 66, so bytes 0..33 and 66..99 must be zero. When half equals n the loop does
    // not run.
    for (size_t i = 0; ok && i < half - n; ++i) ok = xy[i] == 0 && xy[half + i] == 0;
    std::shared_ptr<EVP_PKEY> pkey;
    if (ok) {
        Bytes point(1 + 2 * n);
        point[0] = 0x04;  // uncompressed
        // X is the last n bytes of the first half and Y the last n bytes of the whole input.
        std::copy_n(xy.begin() + static_cast<std::ptrdiff_t>(half - n), n, point.begin() + 1);
        std::copy_n(xy.end() - static_cast<std::ptrdiff_t>(n), n, point.begin() + 1 + static_cast<std::ptrdiff_t>(n));
        // A point the library cannot take as a key of `curve` leaves pkey null, and the bytes are
        // refused below.
        pkey = key_from_params(curve, point, nullptr);
    }
    if (!pkey)
        key_refused(std::string(source) + ": the " + std::to_string(xy.size()) + " bytes are not a " +
                    std::string(curve_name(curve)) + " public key");
    return EcKey(std::move(pkey), curve, std::string(source));
}

EcKey EcKey::from_private_scalar(ByteView d, EcCurve curve, std::string_view source) {
    ERR_clear_error();
    // The scalar is read big-endian; leading zero bytes do not change its value.
    Bn bd(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        EC_GROUP_new_by_curve_name(curve == EcCurve::p256 ? NID_X9_62_prime256v1 : NID_secp384r1), EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(group ? EC_POINT_new(group.get()) : nullptr, EC_POINT_free);
    Bytes point(1 + 2 * curve_bytes(curve));
    // Zero and any scalar at or above the group order are refused; otherwise Q = d·G is computed
    // and encoded uncompressed, and the encoding must fill exactly 1 + 2n bytes because
    // key_from_params takes the public point alongside the scalar.
    if (!bd || !q || BN_is_zero(bd.get()) || BN_cmp(bd.get(), EC_GROUP_get0_order(group.get())) >= 0 ||
        EC_POINT_mul(group.get(), q.get(), bd.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr) !=
            point.size())
        key_refused(std::string(source) + ": not a " + std::string(curve_name(curve)) + " private key");
    auto pkey = key_from_params(curve, point, bd.get());
    if (!pkey) key_failed("cannot build the EC private key");
    return EcKey(std::move(pkey), curve, std::string(source));
}

// EVP_PKEY_eq returns 1 only for equal keys; its other results (mismatch or an error) all count as
// different.
bool EcKey::same_public_key(const EcKey& other) const { return EVP_PKEY_eq(pkey_.get(), other.pkey_.get()) == 1; }

Bytes EcKey::public_bytes(size_t coordinate_len) const {
    ERR_clear_error();
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
              EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    // Both pointers are owned before the check, so neither is held bare on the failure branch.
    Bn bx(x), by(y);
    if (!ok) key_failed("the key has no public point");
    // A wider length pads each coordinate with leading zeros, e.g. P-256 in 48 bytes puts 16 zeros
    // before X and before Y; a narrower one fails in big_endian.
    size_t len = coordinate_len ? coordinate_len : curve_bytes(curve_);
    Bytes out = big_endian(bx.get(), len, "the public key X coordinate");
    append(out, big_endian(by.get(), len, "the public key Y coordinate"));
    return out;
}

Bytes signature_digest(ByteView data, SignatureDigest digest) {
    const EVP_MD* md = digest == SignatureDigest::sha384 ? EVP_sha384() : EVP_sha256();
    // EVP_MD_get_size gives 32 for SHA-256 and 48 for SHA-384.
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) key_failed("digest failed");
    return out;
}

Bytes EcKey::sign(ByteView data, SignatureDigest digest, size_t coordinate_len) const {
    return sign_digest(signature_digest(data, digest), coordinate_len);
}

Bytes EcKey::sign_digest(ByteView digest, size_t coordinate_len) const {
    ERR_clear_error();
    // Only these lengths reach mbedtls_sign_det, whose hash choice relies on 48 meaning SHA-384
    // and 32 SHA-256.
    if (digest.size() != 32 && digest.size() != 48) fail("ECDSA: a digest of 32 or 48 bytes is signed");
    BIGNUM* d = nullptr;
    // A key read from public data has no private parameter, so signing with it ends here.
    if (EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) key_failed("not a private key");
    Bn bd(d);
    const size_t n = curve_bytes(curve_);
    // The scalar is padded to n bytes in a Wiped buffer, so this copy of the private key is
    // cleansed when the function leaves.
    Wiped scalar(n);
    if (BN_bn2binpad(bd.get(), scalar.bytes.data(), static_cast<int>(n)) < 0) key_failed("the private key does not fit");
    Bytes rs = mbedtls_sign_det(curve_, scalar.bytes, digest, n);
    const size_t len = coordinate_len ? coordinate_len : n;
    // A wider len places each value at the end of its half: with n = 32 and len = 48, r fills
    // bytes 16..47 and s bytes 80..95, the rest zero.
    if (len < n) fail_log_line("the signature values do not fit " + std::to_string(len) + " bytes");
    Bytes out(2 * len, 0);
    std::copy(rs.begin(), rs.begin() + static_cast<std::ptrdiff_t>(n), out.begin() + static_cast<std::ptrdiff_t>(len - n));
    std::copy(rs.begin() + static_cast<std::ptrdiff_t>(n), rs.end(), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

bool EcKey::verify_digest(ByteView digest, ByteView rs) const {
    ERR_clear_error();
    // An empty or odd-length signature cannot split into r and s and is rejected without calling
    // the library.
    if (rs.empty() || rs.size() % 2) return false;
    const size_t half = rs.size() / 2;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on failure they are
    // freed here.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        key_failed("cannot hold the signature");
    }
    unsigned char* der = nullptr;
    // EVP_PKEY_verify takes a DER signature over a ready digest, so r and s are re-encoded first.
    int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) key_failed("cannot encode the signature");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
    // A mismatch and an error both make ok false.
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    // A failed verify leaves errors queued; clearing them keeps them out of any later
    // take_library_errors.
    ERR_clear_error();
    return ok;
}

std::optional<Bytes> raw_signature_from_der(ByteView der, size_t coordinate_len) {
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    // d2i advances p past what it consumed; any trailing bytes mean `der` is more than one
    // signature.
    if (!sig || p != der.data() + der.size()) return std::nullopt;
    // Only the strict encoding: what is read is what the signer wrote.
    unsigned char* again = nullptr;
    int len = i2d_ECDSA_SIG(sig.get(), &again);
    bool same = len == static_cast<int>(der.size()) && std::memcmp(again, der.data(), der.size()) == 0;
    OPENSSL_free(again);
    if (!same) return std::nullopt;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // A value needing more than coordinate_len bytes gives nullopt, e.g. a P-384 r asked for in 32
    // bytes.
    Bytes out(2 * coordinate_len);
    if (BN_bn2binpad(r, out.data(), static_cast<int>(coordinate_len)) < 0 ||
        BN_bn2binpad(s, out.data() + coordinate_len, static_cast<int>(coordinate_len)) < 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

std::string take_library_errors() {
    std::string text;
    // ERR_get_error removes and returns the oldest code, 0 once the queue is empty;
    // ERR_error_string_n truncates each message to fit the 256-byte buffer.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace qm
