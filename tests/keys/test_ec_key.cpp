// Signing sources: PEM keys from files or key text, public key bytes, ECDSA
// signatures checked by OpenSSL's verifier, and the base64 of signatures made
// elsewhere (RFC 4648 vectors).
#include "libs/core/error.h"
#include "libs/keys/ec_key.h"
#include "libs/keys/external_signature.h"
#include "support/image_fixtures.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>

using namespace imgtest;

namespace {

// The error a step throws, or nullopt.
template <typename Step>
std::optional<qm::Error> error_of(Step&& step) {
    try {
        step();
    } catch (const qm::Error& e) {
        return e;
    }
    return std::nullopt;
}

std::string pem_of(EVP_PKEY* pkey, bool is_private, const char* password = nullptr) {
    BIO* b = BIO_new(BIO_s_mem());
    if (!is_private) PEM_write_bio_PUBKEY(b, pkey);
    else if (!password) PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    else PEM_write_bio_PrivateKey(b, pkey, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(password));
    return bio_text(b);
}

}  // namespace

TEST(KeyText, BodyIsWrappedIn64CharacterLines) {
    std::string text(121, 'A');
    EXPECT_EQ(qm::pem_from_key_text(text, qm::kPrivateKeyPemLabel),
              "-----BEGIN EC PRIVATE KEY-----\n" + std::string(64, 'A') + "\n" + std::string(57, 'A') +
                  "\n-----END EC PRIVATE KEY-----\n");
    // A key given as its bare body reads as the PEM it came from.
    for (const TestKey* k : {&p256(), &p384()}) {
        qm::KeyText priv{qm::pem_from_key_text(pem_body(k->private_pem), qm::kPrivateKeyPemLabel), "--privatekey_str"};
        qm::KeyText pub{qm::pem_from_key_text(pem_body(k->public_pem), qm::kPublicKeyPemLabel), "--publickey_str"};
        EXPECT_EQ(qm::EcKey::read_private(priv).public_bytes(0), k->xy);
        EXPECT_EQ(qm::EcKey::read_public(pub).public_bytes(0), k->xy);
    }
}

TEST(EcKey, PublicBytesTakeTheCurveOrAFixedLength) {
    EXPECT_EQ(qm::EcKey::read_public({p256().public_pem, "p256"}).public_bytes(0).size(), 64u);
    EXPECT_EQ(qm::EcKey::read_public({p384().public_pem, "p384"}).public_bytes(0).size(), 96u);
    // A wider fixed length pads each coordinate with leading zeros.
    Bytes wide = qm::EcKey::read_public({p256().public_pem, "p256"}).public_bytes(48);
    EXPECT_EQ(slice(wide, 0, 16), Bytes(16, 0));
    EXPECT_EQ(slice(wide, 16, 48), slice(p256().xy, 0, 32));
    EXPECT_EQ(slice(wide, 64, 96), slice(p256().xy, 32, 64));
    // A P-384 point does not fit the earlier family's 32-byte coordinates.
    auto e = error_of([] { qm::EcKey::read_public({p384().public_pem, "p384"}).public_bytes(32); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), qm::ErrorKind::log_line);
    EXPECT_STREQ(e->message(), "the public key X coordinate does not fit 32 bytes");
}

TEST(EcKey, SignaturesVerifyWithOpenSsl) {
    struct Case {
        const TestKey* key;
        qm::SignatureDigest digest;
        size_t coordinate_len;
    };
    using enum qm::SignatureDigest;
    const Case cases[] = {{&p256(), sha256, 32}, {&p256(), sha384, 32}, {&p384(), sha384, 48}, {&p256(), sha256, 48}};
    Bytes data = pattern(1000, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coordinate_len);
        qm::EcKey key = qm::EcKey::read_private({c.key->private_pem, "key"});
        Bytes rs = key.sign(data, c.digest, c.coordinate_len);
        ASSERT_EQ(rs.size(), 2 * c.coordinate_len);
        EXPECT_TRUE(verify(*c.key, data, rs, c.digest == sha384));
        Bytes other = data;
        other[500] ^= 1;
        EXPECT_FALSE(verify(*c.key, other, rs, c.digest == sha384));
    }
}

TEST(EcKey, UnusableKeysThrowThePlainLibraryText) {
    std::shared_ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    struct Case {
        std::string name, pem;
        bool is_private;
        std::string text;  // in the message
    };
    const std::vector<Case> cases = {
        {"garbage", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", true, "error:"},
        {"public key as private key", p256().public_pem, true, "error:"},
        {"no PEM at all", "not a key", false, "error:"},
        {"RSA private key", pem_of(rsa.get(), true), true, "the private key is not an EC key"},
        {"RSA public key", pem_of(rsa.get(), false), false, "the public key is not an EC key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::KeyText key{c.pem, c.name};
        auto e = error_of([&] { c.is_private ? qm::EcKey::read_private(key) : qm::EcKey::read_public(key); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), qm::ErrorKind::log_line);
        EXPECT_NE(std::string(e->message()).find(c.text), std::string::npos) << e->message();
    }
}

TEST(Base64, DecodesRfc4648VectorsAndRefusesOtherText) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"}, {"Zm9v\nYmFy\r\n", "foobar"}, {" Zm9v YmFy ", "foobar"},
    };
    for (const auto& [text, plain] : vectors) EXPECT_EQ(qm::decode_base64(text, "--x"), text_bytes(plain)) << text;
    for (std::string bad : {"abc", "ab$d", "a=bc", "abcd====", "====", "Zg=", "Zm9v-A=="}) {
        auto e = error_of([&] { qm::decode_base64(bad, "--imgfile_sign"); });
        ASSERT_TRUE(e) << bad;
        EXPECT_EQ(e->kind(), qm::ErrorKind::error_line);
        EXPECT_STREQ(e->message(), "[Error] --imgfile_sign is not valid base64 text");
    }
}

// ---- deterministic signatures: RFC 6979 appendix A.2.5 and A.2.6 ----

namespace {

struct Rfc6979Vector {
    const char* name;
    qm::EcCurve curve;
    const char* x;   // private key
    const char* ux;  // public point
    const char* uy;
    qm::SignatureDigest digest;
    const char* message;
    const char* r;
    const char* s;
};

const Rfc6979Vector kRfc6979[] = {
    {"A.2.5 P-256 SHA-256 sample", qm::EcCurve::p256,
     "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
     "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6",
     "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299", qm::SignatureDigest::sha256, "sample",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"A.2.5 P-256 SHA-256 test", qm::EcCurve::p256,
     "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
     "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6",
     "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299", qm::SignatureDigest::sha256, "test",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    {"A.2.6 P-384 SHA-384 sample", qm::EcCurve::p384,
     "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
     "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13",
     "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720",
     qm::SignatureDigest::sha384, "sample",
     "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
     "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {"A.2.6 P-384 SHA-384 test", qm::EcCurve::p384,
     "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
     "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13",
     "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720",
     qm::SignatureDigest::sha384, "test",
     "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
     "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5"},
};

Bytes hex(const char* text) { return qm::bytes_from_hex(text); }

bool openssl_has_nonce_type() {
    std::shared_ptr<EVP_PKEY> k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return false;
    const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx.get());
    return settable && OSSL_PARAM_locate_const(settable, "nonce-type") != nullptr;
}

// Signs with OpenSSL and nonce-type 1 (RFC 6979).
Bytes openssl_rfc6979_sign(const Rfc6979Vector& v) {
    const size_t n = qm::curve_bytes(v.curve);
    Bytes point = cat(Bytes{0x04}, cat(hex(v.ux), hex(v.uy)));
    const auto key = key_from_scalar(v.curve == qm::EcCurve::p256 ? "prime256v1" : "secp384r1", hex(v.x), point);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    unsigned int nonce_type = 1;
    OSSL_PARAM set[] = {OSSL_PARAM_construct_uint("nonce-type", &nonce_type),
                        OSSL_PARAM_construct_utf8_string(
                            "digest", const_cast<char*>(v.digest == qm::SignatureDigest::sha384 ? "SHA384" : "SHA256"), 0),
                        OSSL_PARAM_construct_end()};
    Bytes digest = qm::signature_digest(text_bytes(v.message), v.digest);
    Bytes der(160);
    size_t len = der.size();
    bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_params(ctx, set) == 1 &&
              EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OpenSSL deterministic signing failed");
    der.resize(len);
    return qm::raw_signature_from_der(der, n).value();
}

}  // namespace

TEST(Rfc6979, MbedTlsGivesThePublishedSignatures) {
    for (const auto& v : kRfc6979) {
        SCOPED_TRACE(v.name);
        qm::EcKey key = qm::EcKey::from_private_scalar(hex(v.x), v.curve, v.name);
        EXPECT_EQ(key.public_bytes(0), cat(hex(v.ux), hex(v.uy))) << "the vector's key pair";
        Bytes rs = key.sign(text_bytes(v.message), v.digest, 0);
        EXPECT_EQ(rs, cat(hex(v.r), hex(v.s)));
        // Independently: OpenSSL accepts it, and not for another message.
        Bytes digest = qm::signature_digest(text_bytes(v.message), v.digest);
        EXPECT_TRUE(key.verify_digest(digest, rs));
        digest[0] ^= 1;
        EXPECT_FALSE(key.verify_digest(digest, rs));
    }
}

TEST(Rfc6979, OpenSslNonceTypeGivesThePublishedSignaturesWhereAvailable) {
    if (!openssl_has_nonce_type())
        GTEST_SKIP() << OpenSSL_version(OPENSSL_VERSION)
                     << " has no deterministic ECDSA (\"nonce-type\", OpenSSL 3.2 on); mbedTLS signs instead";
    for (const auto& v : kRfc6979) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(openssl_rfc6979_sign(v), cat(hex(v.r), hex(v.s)));
    }
}

TEST(EcKey, SignaturesAreTheSameOnEveryRunAndPaddedToTheField) {
    Bytes data = pattern(777, 9);
    for (const TestKey* k : {&p256(), &p384()}) {
        qm::EcKey key = qm::EcKey::read_private({k->private_pem, "key"});
        const bool sha384 = k == &p384();
        const auto digest = sha384 ? qm::SignatureDigest::sha384 : qm::SignatureDigest::sha256;
        Bytes a = key.sign(data, digest, 0);
        EXPECT_EQ(key.sign(data, digest, 0), a);
        EXPECT_TRUE(verify(*k, data, a, sha384));
        // A wider field keeps the values and pads them in front.
        Bytes wide = key.sign(data, digest, 64);
        const size_t n = a.size() / 2;
        EXPECT_EQ(slice(wide, 64 - n, 64), slice(a, 0, n));
        EXPECT_EQ(slice(wide, 128 - n, 128), slice(a, n, 2 * n));
        EXPECT_EQ(slice(wide, 0, 64 - n), Bytes(64 - n, 0));
    }
}

// ---- which keys are accepted ----

TEST(EcKey, OnlyP256AndP384KeysAreAccepted) {
    for (const char* curve : {"P-521", "secp256k1", "P-224"}) {
        SCOPED_TRACE(curve);
        TestKey other = make_key(curve);
        for (bool is_private : {true, false}) {
            qm::KeyText key{is_private ? other.private_pem : other.public_pem, "other.pem"};
            auto e = error_of([&] { is_private ? qm::EcKey::read_private(key) : qm::EcKey::read_public(key); });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->kind(), qm::ErrorKind::error_line);
            std::string m = e->message();
            EXPECT_NE(m.find("other.pem: the key is on curve"), std::string::npos) << m;
            EXPECT_NE(m.find("only P-256 (prime256v1) and P-384 (secp384r1)"), std::string::npos) << m;
        }
    }
    EXPECT_EQ(qm::EcKey::read_public({p384().public_pem, "p"}).curve(), qm::EcCurve::p384);
    EXPECT_EQ(qm::EcKey::read_private({p256().private_pem, "p"}).curve(), qm::EcCurve::p256);
}

TEST(EcKey, PublicKeyFromImageBytes) {
    // As the image holds it, padded or not.
    Bytes padded = cat(cat(Bytes(16, 0), slice(p256().xy, 0, 32)), cat(Bytes(16, 0), slice(p256().xy, 32, 64)));
    for (const Bytes& xy : {p256().xy, padded}) {
        qm::EcKey k = qm::EcKey::from_public_bytes(xy, qm::EcCurve::p256, "pk");
        EXPECT_TRUE(k.same_public_key(qm::EcKey::read_public({p256().public_pem, "p"})));
    }
    EXPECT_FALSE(qm::EcKey::from_public_bytes(p256().xy, qm::EcCurve::p256, "pk")
                     .same_public_key(qm::EcKey::read_public({p384().public_pem, "p"})));
    Bytes off_curve = p256().xy;
    off_curve[63] ^= 1;
    for (const auto& [xy, curve] : {std::pair{off_curve, qm::EcCurve::p256}, std::pair{p256().xy, qm::EcCurve::p384},
                                    std::pair{p384().xy, qm::EcCurve::p256}, std::pair{Bytes(63, 1), qm::EcCurve::p256}}) {
        auto e = error_of([&] { qm::EcKey::from_public_bytes(xy, curve, "--publickey_sign"); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), qm::ErrorKind::error_line);
        EXPECT_NE(std::string(e->message()).find("--publickey_sign: the "), std::string::npos) << e->message();
    }
}

TEST(EcKey, EncryptedKeysOpenWithTheirPassphraseOnly) {
    const qm::KeyText enc{encrypted_pem(p384(), "correct horse"), "enc.pem"};
    EXPECT_TRUE(qm::private_key_needs_passphrase(enc));
    EXPECT_FALSE(qm::private_key_needs_passphrase({p384().private_pem, "plain.pem"}));
    const std::string good = "correct horse";
    EXPECT_EQ(qm::EcKey::read_private(enc, &good).public_bytes(0), p384().xy);
    const std::string bad = "wrong";
    struct Case {
        const std::string* passphrase;
        std::string message;
    };
    for (const auto& c : {Case{&bad, "[Error] enc.pem: the passphrase does not open this encrypted private key"},
                          Case{nullptr, "[Error] enc.pem: the private key is encrypted and no passphrase was given "
                                        "(--passphrase)"}}) {
        auto e = error_of([&] { qm::EcKey::read_private(enc, c.passphrase); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), qm::ErrorKind::error_line);
        EXPECT_EQ(std::string(e->message()), c.message);
    }
    // A passphrase given for a plain key does no harm.
    EXPECT_EQ(qm::EcKey::read_private({p256().private_pem, "plain"}, &good).public_bytes(0), p256().xy);
}

TEST(EcKey, DerSignaturesAsOpenSslWritesThem) {
    Bytes digest = sha256(text_bytes("image"));
    Bytes der = openssl_sign_digest(p256(), digest, true);
    auto raw = qm::raw_signature_from_der(der, 32);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(qm::EcKey::read_public({p256().public_pem, "p"}).verify_digest(digest, *raw));
    auto wide = qm::raw_signature_from_der(der, 48);
    ASSERT_TRUE(wide);
    EXPECT_EQ(slice(*wide, 16, 48), slice(*raw, 0, 32));
    // Not DER, trailing bytes, or a BER length form: refused.
    Bytes trailing = cat(der, Bytes{0});
    Bytes ber = der;
    ber.insert(ber.begin() + 1, 0x81);
    for (const Bytes& bad : {*raw, trailing, ber, Bytes{}}) EXPECT_FALSE(qm::raw_signature_from_der(bad, 32));
}
