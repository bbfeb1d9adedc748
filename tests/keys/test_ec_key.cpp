// Signing sources: PEM keys from files or key text, public key bytes, ECDSA
// signatures checked by OpenSSL's verifier, and the base64 of signatures made
// elsewhere (RFC 4648 vectors).
#include "libs/core/error.h"
#include "libs/keys/ec_key.h"
#include "libs/keys/external_signature.h"
#include "support/image_fixtures.h"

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
        // Read without a password: it must fail, never prompt on the console.
        {"encrypted key", pem_of(p256().pkey.get(), true, "secret"), true, "error:"},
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
