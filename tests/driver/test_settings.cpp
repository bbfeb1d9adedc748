// The door, image side: option texts decoded once into ImageSettings. Key
// files and key texts, the external signature of the later family, the AES
// key, IV and XTS mode, --appkeys and --hd_append.
#include <gtest/gtest.h>

#include "driver/settings.h"
#include "libs/chips/catalogue.h"
#include "support/image_fixtures.h"
#include "support/run_step.h"
#include "support/test_support.h"

using namespace imgtest;

namespace {

// Looks the chip up in the catalogue by name, so each decode can be run against a chosen family.
const qm::Chip& chip(const char* name) { return qm::chip_named(name); }

}  // namespace

TEST(ImageSettingsDecode, KeyFilesAreReadAndKeyTextsWin) {
    qmtest::TempDir dir;
    // The key files hold a P-384 pair, so text keys decoded later can be told apart by their P-256
    // content.
    qmtest::write_text(dir / "k.pem", p384().private_pem);
    qmtest::write_text(dir / "k.pub", p384().public_pem);
    qm::Options args;
    args.privatekey = (dir / "k.pem").string();
    args.publickey = (dir / "k.pub").string();
    // Both paths are read during the decode, and the key's source records the path it came from.
    qm::ImageSettings files = qm::decode_image_settings(qm::image_request(args), chip("qm510"));
    ASSERT_TRUE(files.signing.private_key && files.signing.public_key);
    EXPECT_EQ(files.signing.private_key->pem, p384().private_pem);
    EXPECT_EQ(files.signing.public_key->source, (dir / "k.pub").string());

    // The file paths stay set here, so this shows that the key texts take precedence over the
    // files.
    args.privatekey_str = pem_body(p256().private_pem);
    args.publickey_str = pem_body(p256().public_pem);
    qm::ImageSettings texts = qm::decode_image_settings(qm::image_request(args), chip("qm510"));
    // pem_body keeps only the body, so equality shows that the decode wraps the text in PEM with
    // the label for its kind of key.
    EXPECT_EQ(texts.signing.private_key->pem, qm::pem_from_key_text(*args.privatekey_str, "EC PRIVATE KEY"));
    EXPECT_EQ(texts.signing.public_key->pem, qm::pem_from_key_text(*args.publickey_str, "PUBLIC KEY"));
    EXPECT_EQ(texts.signing.private_key->source, "--privatekey_str");

    // --privatekey_str is still set, yet an unreadable --privatekey path fails the decode with
    // status 1 and a diagnostic that names the file.
    args.privatekey = (dir / "missing.pem").string();
    auto missing = qmtest::run_step([&] { qm::decode_image_settings(qm::image_request(args), chip("qm510")); });
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.diagnostic.find("missing.pem"), std::string::npos) << missing.diagnostic;
}

TEST(ImageSettingsDecode, ExternalSignatureOnTheLaterFamilyOnly) {
    Bytes sig = pattern(64, 1), pk = pattern(64, 2), pkh = pattern(32, 3);
    qm::Options args;
    args.imgfile_sign = base64(sig);
    args.publickey_sign = base64(pk);
    // A signature and public key without the public key hash do not make an external signature
    // request; all three texts are needed.
    EXPECT_FALSE(qm::image_request(args).signing.external_signature);
    args.publickey_hash_sign = base64(pkh);
    EXPECT_TRUE(qm::image_request(args).signing.external_signature);

    // The same request decodes to an external signature on qm520 and to none on qm420.
    qm::ImageSettings later = qm::decode_image_settings(qm::image_request(args), chip("qm520"));
    ASSERT_TRUE(later.signing.external);
    EXPECT_EQ(later.signing.external->signature, sig);
    EXPECT_EQ(later.signing.external->public_key, pk);
    EXPECT_EQ(later.signing.external->public_key_hash, pkh);
    EXPECT_FALSE(qm::decode_image_settings(qm::image_request(args), chip("qm420")).signing.external);

    // Text that is not base64: an error where the path applies, ignored where it does not.
    args.imgfile_sign = "abc";
    // This error is expected in the log, not in the diagnostic.
    auto bad = qmtest::run_step([&] { qm::decode_image_settings(qm::image_request(args), chip("qm510")); });
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.log.find("[Error] --imgfile_sign is not valid base64 text"), std::string::npos) << bad.log;
    EXPECT_EQ(qmtest::run_step([&] { qm::decode_image_settings(qm::image_request(args), chip("qm310")); }).status, 0);
}

TEST(ImageSettingsDecode, EncryptionTextsAndSwitches) {
    qm::Options args;
    // A 16-byte key, and an IV that ends in 00000000 as the IV checks below require.
    args.key = "000102030405060708090a0b0c0d0e0f";
    args.iv = "0102030405060708090a0b0c00000000";
    // "0001" decodes as XTS on and "000" below as off, so leading zeros are accepted.
    args.xtsmode = "0001";
    // "shared" gives AppKeys::shared, while "true" below gives AppKeys::separate.
    args.appkeys = "shared";
    args.secp384r1 = "true";
    args.fw_append_pkh = "True";  // only the exact text acts
    qm::ImageSettings s = qm::decode_image_settings(qm::image_request(args), chip("qm510"));
    EXPECT_EQ(s.encryption.key, qm::bytes_from_hex(*args.key));
    EXPECT_EQ(s.encryption.iv, qm::bytes_from_hex(*args.iv));
    EXPECT_TRUE(s.encryption.xts);
    EXPECT_EQ(s.app_keys, qm::AppKeys::shared);
    EXPECT_TRUE(s.signing.secp384r1);
    EXPECT_FALSE(s.signing.append_pk_hash);
    args.appkeys = "true";
    args.xtsmode = "000";
    s = qm::decode_image_settings(qm::image_request(args), chip("qm510"));
    EXPECT_EQ(s.app_keys, qm::AppKeys::separate);
    EXPECT_FALSE(s.encryption.xts);

    struct Case {
        std::string key, iv, xts, message;
    };
    // An empty field leaves its option unset. The second row shows that a missing key is reported
    // before a malformed IV is looked at.
    const std::vector<Case> errors = {
        {"zz0102030405060708090a0b0c0d0e0f", "", "", "[Error] AES key (--key) is not hex text"},
        {"", "0102030405060708090a0b0g00000000", "", "[Error] AES key not given (--iv was given without --key)"},
        {"00112233445566778899aabbccddeeff", "0102030405060708090a0b0g00000000", "", "[Error] AES IV is not 32 hex digits"},
        // The decoder (--verify's) checks the IV's form as the start of a build run does.
        {"00112233445566778899aabbccddeeff", "0102030405060708090a0b00000000", "", "[Error] AES IV length error"},
        {"00112233445566778899aabbccddeeff", "0102030405060708090a0b0c0d0e0f10", "",
         "[Error] AES IV should end with 00000000"},
        {"", "", "2", "[Error] XTS mode must be 0 or 1"},
        {"", "", "yes", "[Error] XTS mode must be 0 or 1"},
    };
    // SCOPED_TRACE labels each failure with the expected message, since the rows have no names.
    for (const auto& c : errors) {
        SCOPED_TRACE(c.message);
        qm::Options bad;
        if (!c.key.empty()) bad.key = c.key;
        if (!c.iv.empty()) bad.iv = c.iv;
        if (!c.xts.empty()) bad.xtsmode = c.xts;
        auto r = qmtest::run_step([&] { qm::decode_image_settings(qm::image_request(bad), chip("qm510")); });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        // The AES key is a secret: no message repeats it, not even a mistyped one.
        if (!c.key.empty()) {
            // This searches for the key from its third character on, so a message that repeats all
            // of a mistyped key, or just its tail, fails the test.
            EXPECT_EQ(r.log.find(c.key.substr(2)), std::string::npos) << r.log;
        }
    }
}

TEST(ImageSettingsDecode, HeaderAppendFileIsReadOnce) {
    qmtest::TempDir dir;
    Bytes hd = pattern(100, 4);
    qmtest::write_bytes(dir / "hd.bin", hd);
    qm::Options args;
    args.hd_append = (dir / "hd.bin").string();
    // The file's bytes arrive unchanged as header_append, and a file that does not exist ends the
    // decode with status 1.
    EXPECT_EQ(qm::decode_image_settings(qm::image_request(args), chip("qm430")).header_append, hd);
    args.hd_append = (dir / "none.bin").string();
    EXPECT_EQ(qmtest::run_step([&] { qm::decode_image_settings(qm::image_request(args), chip("qm430")); }).status, 1);
}
