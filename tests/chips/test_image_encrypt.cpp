// Encryption: AES-CTR flash images, AES-CBC RAM images, the XTS scheme, the IV
// block and its positions, the "0mfg" region, the option checks and the efuse
// hand-off under --appkeys. Ciphertexts are decrypted with OpenSSL EVP here.
#include "chips/image_pipeline_fixture.h"

using namespace imgtest;

namespace {

// The last four bytes are zero, so the XTS cases can see them moved to the front of the IV the
// pipeline writes.
const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
// 32 hex digits give a 16-byte AES key; the two keys below extend it to 24 and 32 bytes.
const std::string kKey16 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey24 = kKey16 + "1011121314151617";
const std::string kKey32 = kKey16 + "101112131415161718191a1b1c1d1e1f";

Bytes hex(const std::string& s) { return qm::bytes_from_hex(s); }

// Gives settings that turn on encryption with a key and kIv; signing, XTS and appkeys stay at
// their defaults, and each test changes them on the copy.
qm::ImageSettings enc_settings(const std::string& key) {
    qm::ImageSettings s;
    s.encryption.key = hex(key);
    s.encryption.iv = kIv;
    return s;
}

}  // namespace

// Runs a 16-byte key on each chip and checks the ciphertext, the IV block, the hash, the header
// flags and the one efuse call together.
TEST(ImageEncrypt, FlashImageWithAes128OnEveryChip) {
    for (const auto& chip : kAllChips) {
        SCOPED_TRACE(chip);
        const auto& g = geom(chip);
        Bytes in = flash_image(g, 0x1000, 200);  // padded to 208
        in[g.flags_at] = 0x40;                   // bit 6 from before, no AES type yet
        Outcome r = process(chip, enc_settings(kKey16), in);
        ASSERT_EQ(r.status, 0) << r.log;
        // The expected plaintext is the data padded with zeros to the same 208 bytes that were
        // encrypted, so the CTR decrypt must match it byte for byte.
        Bytes plain = slice(in, 0x1000, in.size());
        plain.resize(208, 0);
        Bytes cipher = slice(r.out, 0x1000, r.out.size());
        EXPECT_NE(cipher, plain);
        EXPECT_EQ(aes_ctr_decrypt(hex(kKey16), kIv, cipher), plain);
        // With no key or signature blocks, the IV block sits right behind the boot header: 16 IV
        // bytes, then a CRC of those bytes.
        size_t iv_at = g.header_len;
        EXPECT_EQ(slice(r.out, iv_at, iv_at + 16), kIv);
        EXPECT_EQ(u32(r.out, iv_at + 16), crc(kIv));
        // The image hash covers the 20-byte IV block followed by the ciphertext, not the
        // plaintext.
        EXPECT_EQ(slice(r.out, g.hash_at, g.hash_at + 32), sha256(cat(slice(r.out, iv_at, iv_at + 20), cipher)));
        // AES type 1 written beside the bit that was there.
        EXPECT_EQ(r.out[g.flags_at], 0x44);
        // The recorded length is the padded length, 208, not the 200 bytes given.
        EXPECT_EQ(u32(r.out, g.image_length_at), 208u);
        expect_header_crc(r.out, g.header_len);
        ASSERT_EQ(r.calls.size(), 1u);
        // Efuse encrypt type 1 for a 16-byte key, with the key given as a flash key and no RAM
        // key.
        EXPECT_EQ(r.calls[0].encrypt_type, 1);
        EXPECT_EQ(r.calls[0].flash_key, hex(kKey16));
        EXPECT_FALSE(r.calls[0].ram_key);
        EXPECT_NE(r.log.find("Image need encryption"), std::string::npos);
    }
}

// The header AES type and the efuse encrypt type differ per key length: 24 bytes give header 3 and
// efuse 2, 32 bytes give header 2 and efuse 3, and XTS with 32 bytes gives header 1 and efuse 4.
TEST(ImageEncrypt, KeyLengthsAndXtsMode) {
    struct Case {
        std::string key;
        bool xts;
        int aes_type, encrypt_type;
    };
    for (const auto& c : std::vector<Case>{{kKey24, false, 3, 2}, {kKey32, false, 2, 3}, {kKey32, true, 1, 4}}) {
        SCOPED_TRACE(c.key.size());
        qm::ImageSettings s = enc_settings(c.key);
        s.encryption.xts = c.xts;
        Bytes in = flash_image(geom("qm510"), 0x1000, 96);
        Outcome r = process("qm510", s, in);
        ASSERT_EQ(r.status, 0) << r.log;
        // Byte 120 is the qm510 flags byte: the AES type sits in bits 2 and 3 and XTS sets bit 6,
        // so the XTS case expects (1 << 2) | 0x40 = 0x44.
        EXPECT_EQ(r.out[120], (c.aes_type << 2) | (c.xts ? 0x40 : 0));
        EXPECT_EQ(r.calls.at(0).encrypt_type, c.encrypt_type);
        Bytes cipher = slice(r.out, 0x1000, r.out.size());
        Bytes plain = slice(in, 0x1000, in.size());
        if (c.xts) {
            // The XTS IV as written: the four zero bytes at the end of kIv moved to the front, the
            // other twelve shifted back by four.
            Bytes rotated = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
            // Offset 256 is the qm510 header length, where the IV block begins with no signing
            // blocks.
            EXPECT_EQ(slice(r.out, 256, 272), rotated);
            EXPECT_EQ(xts_decrypt(hex(c.key), rotated, cipher), plain);
            EXPECT_NE(r.log.find("Enable xts mode"), std::string::npos);
        } else {
            EXPECT_EQ(slice(r.out, 256, 272), kIv);
            EXPECT_EQ(aes_ctr_decrypt(hex(c.key), kIv, cipher), plain);
        }
    }
}

// In a RAM image the 16-byte segment header and the data are encrypted with AES-CBC as a single
// stream behind the IV block.
TEST(ImageEncrypt, RamImageSegmentHeaderAndDataAreOneCbcStream) {
    struct Case {
        std::string chip;
        uint32_t load;
    };
    for (const auto& c : std::vector<Case>{{"qm310", 0x22010000},
                                           {"qm430", 0x22010000},
                                           {"qm510", 0x20010000},
                                           {"qm520", 0x61000000}}) {
        SCOPED_TRACE(c.chip);
        const auto& g = geom(c.chip);
        const size_t hl = g.header_len;
        Bytes in = ram_image(g, c.load, 128);
        // A run without keys gives the refreshed segment header in plaintext, which is what the
        // CBC stream must decrypt to.
        Bytes plain_out = process(c.chip, {}, in).out;  // the refreshed segment header, unencrypted
        Outcome r = process(c.chip, enc_settings(kKey16), in);
        ASSERT_EQ(r.status, 0) << r.log;
        // Header, 20-byte IV block, 16-byte segment header and 128 data bytes; 16 + 128 = 144 is a
        // multiple of 16, so no padding is added.
        ASSERT_EQ(r.out.size(), hl + 20 + 16 + 128);
        EXPECT_EQ(slice(r.out, hl, hl + 16), kIv);
        Bytes cipher = slice(r.out, hl + 20, r.out.size());
        EXPECT_EQ(aes_cbc_decrypt(hex(kKey16), kIv, cipher), slice(plain_out, hl, plain_out.size()));
        // For RAM images the hash starts at the end of the header and takes in the IV block, the
        // encrypted segment header and the data.
        EXPECT_EQ(slice(r.out, g.hash_at, g.hash_at + 32), sha256(slice(r.out, hl, r.out.size())));
        // A RAM image hands the key on as a RAM key, not as a flash key.
        EXPECT_FALSE(r.calls.at(0).flash_key);
        EXPECT_EQ(r.calls.at(0).ram_key, hex(kKey16));
    }
    // XTS mode takes RAM images too.
    qm::ImageSettings s = enc_settings(kKey32);
    s.encryption.xts = true;
    Bytes in = ram_image(geom("qm530"), 0x61000000, 64);
    Bytes plain_out = process("qm530", {}, in).out;
    Outcome r = process("qm530", s, in);
    ASSERT_EQ(r.status, 0) << r.log;
    Bytes rotated = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // 276 is the 256-byte header plus the 20-byte IV block; the plain output has no IV block, so
    // its stream starts at 256.
    EXPECT_EQ(xts_decrypt(hex(kKey32), rotated, slice(r.out, 276, r.out.size())), slice(plain_out, 256, plain_out.size()));
}

TEST(ImageEncrypt, ManufacturingRegionStaysClear) {
    // Later family: bytes 4096..8192 of the data when they begin with "0mfg".
    Bytes in = flash_image(geom("qm520"), 0x1000, 12288);
    // The marker goes at data offset 4096, the start of the region that is to stay clear.
    std::memcpy(in.data() + 0x1000 + 4096, "0mfg", 4);
    Outcome r = process("qm520", enc_settings(kKey16), in);
    ASSERT_EQ(r.status, 0) << r.log;
    Bytes plain = slice(in, 0x1000, in.size()), out = slice(r.out, 0x1000, r.out.size());
    // The region is copied through unencrypted.
    EXPECT_EQ(slice(out, 4096, 8192), slice(plain, 4096, 8192));
    // Decrypting all the data in one CTR pass still restores the bytes after 8192, so the counter
    // keeps counting across the skipped region instead of pausing there.
    Bytes decrypted = aes_ctr_decrypt(hex(kKey16), kIv, out);
    EXPECT_EQ(slice(decrypted, 0, 4096), slice(plain, 0, 4096));
    EXPECT_EQ(slice(decrypted, 8192, 12288), slice(plain, 8192, 12288));
    // Fewer than 8192 data bytes: no region.
    Bytes small = flash_image(geom("qm520"), 0x1000, 8176);
    std::memcpy(small.data() + 0x1000 + 4096, "0mfg", 4);
    Outcome s = process("qm520", enc_settings(kKey16), small);
    EXPECT_NE(slice(s.out, 0x1000 + 4096, 0x1000 + 4100), text_bytes("0mfg"));

    // Earlier family: the last 16 bytes when they begin with "0mfg".
    Bytes early = flash_image(geom("qm420"), 0x1000, 64);
    // Earlier-family chips look for the marker at the start of the last 16 bytes of the file.
    std::memcpy(early.data() + early.size() - 16, "0mfg", 4);
    Outcome e = process("qm420", enc_settings(kKey16), early);
    ASSERT_EQ(e.status, 0) << e.log;
    EXPECT_EQ(slice(e.out, e.out.size() - 16, e.out.size()), slice(early, early.size() - 16, early.size()));
    // Only the first 48 of the 64 data bytes are checked, because the last 16 stayed plaintext.
    EXPECT_EQ(slice(aes_ctr_decrypt(hex(kKey16), kIv, slice(e.out, 0x1000, e.out.size())), 0, 48),
              slice(early, 0x1000, 0x1000 + 48));
}

// With signing on, the IV block moves behind the public key and signature blocks, so its offset
// depends on the chip and the curve.
TEST(ImageEncrypt, IvBlockBehindTheKeyAndSignatureBlocks) {
    struct Case {
        std::string chip;
        const TestKey* key;
        bool secp;
        size_t iv_at;
    };
    for (const auto& c : std::vector<Case>{{"qm310", &p256(), false, 316},
                                           {"qm430", &p256(), false, 380},
                                           {"qm510", &p256(), false, 396},
                                           {"qm510", &p384(), true, 476},
                                           {"qm520", &p384(), true, 476},
                                           {"qm530", &p384(), true, 476}}) {
        SCOPED_TRACE(c.chip + (c.secp ? " P-384" : " P-256"));
        qm::ImageSettings s = enc_settings(kKey16);
        s.signing.private_key = private_key(*c.key);
        s.signing.secp384r1 = c.secp;
        Bytes in = flash_image(geom(c.chip), 0x1000, 64);
        Outcome r = process(c.chip, s, in);
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(slice(r.out, c.iv_at, c.iv_at + 16), kIv);
        EXPECT_EQ(u32(r.out, c.iv_at + 16), crc(kIv));
        Bytes cipher = slice(r.out, 0x1000, r.out.size());
        EXPECT_EQ(aes_ctr_decrypt(hex(kKey16), kIv, cipher), slice(in, 0x1000, in.size()));
        Bytes hashed = cat(slice(r.out, c.iv_at, c.iv_at + 20), cipher);
        // l is the length of one coordinate: 64 xy bytes give 32 for P-256 and 96 give 48 for
        // P-384.
        size_t l = c.key->xy.size() / 2;
        // The signature block ends where the IV block starts: a 4-byte length, the 2l signature
        // bytes and a 4-byte CRC; for qm510 with P-256 that is 396 - 72 = 324.
        size_t sig_at = c.iv_at - (4 + 2 * l + 4);
        EXPECT_EQ(u32(r.out, sig_at), 2 * l);
        // The signature is checked over the same input as the hash, the IV block and the
        // ciphertext.
        EXPECT_TRUE(verify(*c.key, hashed, slice(r.out, sig_at + 4, sig_at + 4 + 2 * l), c.secp));
        // Bits 2 and 3 of the flags byte hold AES type 1 whatever else the signing set there.
        EXPECT_EQ(r.out[geom(c.chip).flags_at] & 0x0C, 0x04);
        EXPECT_EQ(r.calls.at(0).encrypt_type, 1);
    }
    // Behind a bare public key: 256 + 64.
    qm::ImageSettings s = enc_settings(kKey16);
    s.signing.public_key = public_key(p256());
    Outcome r = process("qm510", s, flash_image(geom("qm510"), 0x1000, 64));
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(slice(r.out, 320, 336), kIv);
}

// Byte 122 set to 0x02 marks hash ignore; without a private key the stored hash at 136..168 is
// kept as given, yet the data is still encrypted and the IV block written.
TEST(ImageEncrypt, HashIgnoreWithoutPrivateKeyStillEncrypts) {
    Bytes in = flash_image(geom("qm530"), 0x1000, 64);
    in[122] = 0x02;
    Outcome r = process("qm530", enc_settings(kKey16), in);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(slice(r.out, 256, 272), kIv);
    EXPECT_EQ(slice(r.out, 136, 168), slice(in, 136, 168));
    EXPECT_EQ(aes_ctr_decrypt(hex(kKey16), kIv, slice(r.out, 0x1000, r.out.size())), slice(in, 0x1000, in.size()));
}

// Each bad combination must end with status 1, log its message and hand nothing to the efuse step.
TEST(ImageEncrypt, SettingErrorsEndTheRunBeforeAnythingIsHandedOn) {
    struct Case {
        std::string chip;
        std::string key;
        bool iv, xts;
        qm::AppKeys app_keys;
        bool secp, private_key;
        std::string message;
    };
    using enum qm::AppKeys;
    const std::vector<Case> cases = {
        {"qm510", kKey16, false, false, off, false, false, "[Error] AES IV not given"},
        {"qm510", "", false, true, off, false, false, "[Error] The key length must be 32 when xts mode enabled"},
        {"qm520", kKey16, true, true, off, false, false, "[Error] The key length must be 32 when xts mode enabled"},
        {"qm310", kKey32, true, true, off, false, false, "[Error] XTS mode not supported"},
        {"qm430", "", false, true, off, false, false, "[Error] XTS mode not supported"},
        {"qm510", kKey16 + "0011", true, false, off, false, false, "[Error] Key length error"},
        {"qm520", kKey32, true, false, off, true, true, "[Error] Configuration is not supported"},
        {"qm520", kKey24, true, false, separate, false, false, "[Error] Configuration is not supported"},
        {"qm530", kKey24, true, false, separate, false, false, "[Error] Configuration is not supported"},
        {"qm510", kKey24, true, false, separate, false, false, "[Error] Configuration is not supported"},
        {"qm520", "", false, false, separate, false, false, "Encryption type error when appkeys is set to true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip + " " + c.message);
        qm::ImageSettings s;
        // An empty key string means no key is set at all, not a zero-length key.
        if (!c.key.empty()) s.encryption.key = hex(c.key);
        if (c.iv) s.encryption.iv = kIv;
        s.encryption.xts = c.xts;
        s.app_keys = c.app_keys;
        s.signing.secp384r1 = c.secp;
        if (c.private_key) s.signing.private_key = private_key(p384());
        Outcome r = process(c.chip, s, flash_image(geom(c.chip), 0x1000, 64));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        // No efuse call may happen once a setting is refused.
        EXPECT_TRUE(r.calls.empty());
        // The AES key is a secret: no message repeats it, not even a mistyped one.
        if (c.key.size() > 2) {
            EXPECT_EQ(r.log.find(c.key.substr(2)), std::string::npos) << r.log;
        }
    }
}

// The appkeys setting decides whether one efuse call or two are made and which of them carries the
// signing hash and the AES key.
TEST(ImageEncrypt, AppkeysSelectTheEfuseCalls) {
    struct Case {
        std::string chip;
        qm::AppKeys app_keys;
        std::string key;
        bool xts, p384;
        // expected: first call (sign, encrypt type, key given) then app call if any
        int first_sign, first_encrypt;
        bool first_key;
        int app_sign, app_encrypt;  // -1: no app call
        bool app_pk_hash, app_key;
    };
    using enum qm::AppKeys;
    // shared keeps sign and key on the first call and adds an app call without hash or key;
    // separate moves both to the app call; off and qm420 make no app call; 32-byte XTS under
    // separate gives app encrypt type 10.
    const std::vector<Case> cases = {
        {"qm510", shared, kKey16, false, false, 1, 1, true, 1, 1, false, false},
        {"qm510", separate, kKey16, false, false, 0, 0, false, 2, 2, true, true},
        {"qm510", separate, kKey32, true, false, 0, 0, false, 2, 10, true, true},
        {"qm520", separate, kKey16, false, false, 0, 0, false, 2, 2, true, true},
        {"qm530", separate, kKey32, false, true, 0, 0, false, 4, 4, true, true},
        {"qm530", shared, "", false, true, 2, 0, false, 1, 0, false, false},
        {"qm510", off, kKey16, false, false, 1, 1, true, -1, 0, false, false},
        {"qm420", separate, kKey16, false, false, 1, 1, true, -1, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip + " appkeys " + std::to_string(int(c.app_keys)) + " key " + std::to_string(c.key.size()));
        qm::ImageSettings s;
        // Without a key the settings stay at their defaults, so the image is only signed.
        if (!c.key.empty()) s = enc_settings(c.key);
        s.app_keys = c.app_keys;
        s.encryption.xts = c.xts;
        s.signing.private_key = private_key(c.p384 ? p384() : p256());
        s.signing.secp384r1 = c.p384;
        Outcome r = process(c.chip, s, flash_image(geom(c.chip), 0x1000, 64));
        ASSERT_EQ(r.status, 0) << r.log;
        // One call when no app call is expected, two otherwise.
        ASSERT_EQ(r.calls.size(), c.app_sign < 0 ? 1u : 2u);
        const auto& first = r.calls[0];
        EXPECT_FALSE(first.appkey);
        EXPECT_EQ(first.sign, c.first_sign);
        EXPECT_EQ(first.encrypt_type, c.first_encrypt);
        EXPECT_EQ(first.flash_key.has_value(), c.first_key);
        // The first call carries a public key hash exactly when it signs.
        EXPECT_EQ(first.pk_hash.has_value(), c.first_sign > 0);
        if (c.app_sign < 0) continue;
        const auto& app = r.calls[1];
        EXPECT_TRUE(app.appkey);
        EXPECT_EQ(app.sign, c.app_sign);
        EXPECT_EQ(app.encrypt_type, c.app_encrypt);
        EXPECT_EQ(app.pk_hash.has_value(), c.app_pk_hash);
        EXPECT_EQ(app.flash_key.has_value(), c.app_key);
    }
}

// A header whose bits 2 and 3 already hold an AES type makes the run stop before anything is
// written or handed on.
TEST(ImageEncrypt, AnImageWhoseHeaderRecordsAnAesTypeIsNotEncryptedAgain) {
    for (const auto& chip : kAllChips) {
        SCOPED_TRACE(chip);
        const auto& g = geom(chip);
        Bytes in = flash_image(g, 0x1000, 64);
        for (uint8_t aes_type : {1, 2, 3}) {
            // Each nonzero AES type, 1 to 3, shifted into bits 2 and 3.
            in[g.flags_at] = static_cast<uint8_t>(aes_type << 2);
            Outcome r = process(chip, enc_settings(kKey16), in);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.log.find("is already encrypted (its boot header records AES type " + std::to_string(aes_type) +
                                 "): give the image as linked"),
                      std::string::npos)
                << r.log;
            EXPECT_TRUE(r.calls.empty());
        }
        // Without a key it is refused too: the header would be refreshed over
        // ciphertext and the efuse files written without the key.
        in[g.flags_at] = 0x04;
        Outcome unkeyed = process(chip, {}, in);
        EXPECT_EQ(unkeyed.status, 1);
        EXPECT_NE(unkeyed.log.find("is already encrypted (its boot header records AES type 1)"), std::string::npos)
            << unkeyed.log;
        EXPECT_TRUE(unkeyed.calls.empty());
        // Bit 6 alone does not say encrypted.
        in[g.flags_at] = 0x40;
        EXPECT_EQ(process(chip, {}, in).status, 0);
    }
}
