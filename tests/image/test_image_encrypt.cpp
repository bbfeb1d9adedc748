// Encryption: AES-CTR flash images, AES-CBC RAM images, the XTS scheme, the IV
// block and its positions, the "0mfg" region, the option checks and the efuse
// hand-off under --appkeys. Ciphertexts are decrypted with OpenSSL EVP here.
#include "image_test_fixtures.h"

using namespace imgtest;

namespace {

const std::string kIvText = "0102030405060708090a0b0c00000000";
const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
const std::string kKey16 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey24 = kKey16 + "1011121314151617";
const std::string kKey32 = kKey16 + "101112131415161718191a1b1c1d1e1f";

Bytes hex(const std::string& s) { return qm::hexstr_to_bytearray(s); }

qm::Options enc_args(const std::string& key) {
    qm::Options a;
    a.key = key;
    a.iv = kIvText;
    return a;
}

std::string key_file(const TestKey& k) {
    static qmtest::TempDir dir;
    static int n = 0;
    auto p = dir / ("k" + std::to_string(n++) + ".pem");
    qmtest::write_text(p, k.private_pem);
    return p.string();
}

}  // namespace

TEST(ImageEncrypt, FlashImageWithAes128OnEveryChip) {
    for (const auto& chip : kAllChips) {
        SCOPED_TRACE(chip);
        const auto& g = mod(chip).header;
        Bytes in = flash_image(mod(chip), 0x1000, 200);  // padded to 208
        in[g.flags_at] = 0x48;                            // AES type 2 and bit 6 from before
        Outcome r = process(chip, enc_args(kKey16), in);
        ASSERT_EQ(r.status, 0) << r.log;
        Bytes plain = slice(in, 0x1000, in.size());
        plain.resize(208, 0);
        Bytes cipher = slice(r.out, 0x1000, r.out.size());
        EXPECT_NE(cipher, plain);
        EXPECT_EQ(aes_ctr_decrypt(hex(kKey16), kIv, cipher), plain);
        size_t iv_at = g.header_len;
        EXPECT_EQ(slice(r.out, iv_at, iv_at + 16), kIv);
        EXPECT_EQ(u32(r.out, iv_at + 16), crc(kIv));
        EXPECT_EQ(slice(r.out, g.hash_at, g.hash_at + 32), sha256(cat(slice(r.out, iv_at, iv_at + 20), cipher)));
        // Later family clears the AES bits first and keeps bit 6; earlier ORs.
        EXPECT_EQ(r.out[g.flags_at], mod(chip).later() ? 0x44 : 0x4C);
        EXPECT_EQ(u32(r.out, g.image_length_at), 208u);
        expect_header_crc(r.out, g.header_len);
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].encrypt_type, 1);
        EXPECT_EQ(r.calls[0].flash_key, hex(kKey16));
        EXPECT_FALSE(r.calls[0].ram_key);
        EXPECT_NE(r.log.find("Image need encryption"), std::string::npos);
    }
}

TEST(ImageEncrypt, KeyLengthsAndXtsMode) {
    struct Case {
        std::string key;
        bool xts;
        int aes_type, encrypt_type;
    };
    for (const auto& c : std::vector<Case>{{kKey24, false, 3, 2}, {kKey32, false, 2, 3}, {kKey32, true, 1, 4}}) {
        SCOPED_TRACE(c.key.size());
        qm::Options args = enc_args(c.key);
        if (c.xts) args.xtsmode = "1";
        Bytes in = flash_image(mod("qm510"), 0x1000, 96);
        Outcome r = process("qm510", args, in);
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(r.out[120], (c.aes_type << 2) | (c.xts ? 0x40 : 0));
        EXPECT_EQ(r.calls.at(0).encrypt_type, c.encrypt_type);
        Bytes cipher = slice(r.out, 0x1000, r.out.size());
        Bytes plain = slice(in, 0x1000, in.size());
        if (c.xts) {
            Bytes rotated = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
            EXPECT_EQ(slice(r.out, 256, 272), rotated);
            EXPECT_EQ(xts_decrypt(hex(c.key), rotated, cipher), plain);
            EXPECT_NE(r.log.find("Enable xts mode"), std::string::npos);
        } else {
            EXPECT_EQ(slice(r.out, 256, 272), kIv);
            EXPECT_EQ(aes_ctr_decrypt(hex(c.key), kIv, cipher), plain);
        }
    }
}

TEST(ImageEncrypt, RamImageSegmentHeaderAndDataAreOneCbcStream) {
    struct Case {
        std::string chip;
        uint32_t load;
        int key_sel;
    };
    for (const auto& c : std::vector<Case>{{"qm310", 0x22010000, 0},
                                           {"qm430", 0x22010000, 1},
                                           {"qm510", 0x20010000, 3},
                                           {"qm520", 0x61000000, 0}}) {
        SCOPED_TRACE(c.chip);
        const size_t hl = mod(c.chip).header.header_len;
        Bytes in = ram_image(mod(c.chip), c.load, 128);
        Bytes plain_out = process(c.chip, {}, in).out;  // the refreshed segment header, unencrypted
        Outcome r = process(c.chip, enc_args(kKey16), in);
        ASSERT_EQ(r.status, 0) << r.log;
        ASSERT_EQ(r.out.size(), hl + 20 + 16 + 128);
        EXPECT_EQ(slice(r.out, hl, hl + 16), kIv);
        Bytes cipher = slice(r.out, hl + 20, r.out.size());
        EXPECT_EQ(aes_cbc_decrypt(hex(kKey16), kIv, cipher), slice(plain_out, hl, plain_out.size()));
        EXPECT_EQ(slice(r.out, mod(c.chip).header.hash_at, mod(c.chip).header.hash_at + 32),
                  sha256(slice(r.out, hl, r.out.size())));
        EXPECT_FALSE(r.calls.at(0).flash_key);
        EXPECT_EQ(r.calls.at(0).ram_key, hex(kKey16));
        EXPECT_EQ(r.calls.at(0).key_sel, c.key_sel);
    }
    // XTS mode takes RAM images too.
    qm::Options args = enc_args(kKey32);
    args.xtsmode = "1";
    Bytes in = ram_image(mod("qm530"), 0x61000000, 64);
    Bytes plain_out = process("qm530", {}, in).out;
    Outcome r = process("qm530", args, in);
    ASSERT_EQ(r.status, 0) << r.log;
    Bytes rotated = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(xts_decrypt(hex(kKey32), rotated, slice(r.out, 276, r.out.size())), slice(plain_out, 256, plain_out.size()));
}

TEST(ImageEncrypt, ManufacturingRegionStaysClear) {
    // Later family: bytes 4096..8192 of the data when they begin with "0mfg".
    Bytes in = flash_image(mod("qm520"), 0x1000, 12288);
    std::memcpy(in.data() + 0x1000 + 4096, "0mfg", 4);
    Outcome r = process("qm520", enc_args(kKey16), in);
    ASSERT_EQ(r.status, 0) << r.log;
    Bytes plain = slice(in, 0x1000, in.size()), out = slice(r.out, 0x1000, r.out.size());
    EXPECT_EQ(slice(out, 4096, 8192), slice(plain, 4096, 8192));
    Bytes decrypted = aes_ctr_decrypt(hex(kKey16), kIv, out);
    EXPECT_EQ(slice(decrypted, 0, 4096), slice(plain, 0, 4096));
    EXPECT_EQ(slice(decrypted, 8192, 12288), slice(plain, 8192, 12288));
    // Fewer than 8192 data bytes: no region.
    Bytes small = flash_image(mod("qm520"), 0x1000, 8176);
    std::memcpy(small.data() + 0x1000 + 4096, "0mfg", 4);
    Outcome s = process("qm520", enc_args(kKey16), small);
    EXPECT_NE(slice(s.out, 0x1000 + 4096, 0x1000 + 4100), text_bytes("0mfg"));

    // Earlier family: the last 16 bytes when they begin with "0mfg".
    Bytes early = flash_image(mod("qm420"), 0x1000, 64);
    std::memcpy(early.data() + early.size() - 16, "0mfg", 4);
    Outcome e = process("qm420", enc_args(kKey16), early);
    ASSERT_EQ(e.status, 0) << e.log;
    EXPECT_EQ(slice(e.out, e.out.size() - 16, e.out.size()), slice(early, early.size() - 16, early.size()));
    EXPECT_EQ(slice(aes_ctr_decrypt(hex(kKey16), kIv, slice(e.out, 0x1000, e.out.size())), 0, 48),
              slice(early, 0x1000, 0x1000 + 48));
}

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
        qm::Options args = enc_args(kKey16);
        args.privatekey = key_file(*c.key);
        if (c.secp) args.secp384r1 = "true";
        Bytes in = flash_image(mod(c.chip), 0x1000, 64);
        Outcome r = process(c.chip, args, in);
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(slice(r.out, c.iv_at, c.iv_at + 16), kIv);
        EXPECT_EQ(u32(r.out, c.iv_at + 16), crc(kIv));
        Bytes cipher = slice(r.out, 0x1000, r.out.size());
        EXPECT_EQ(aes_ctr_decrypt(hex(kKey16), kIv, cipher), slice(in, 0x1000, in.size()));
        Bytes hashed = cat(slice(r.out, c.iv_at, c.iv_at + 20), cipher);
        size_t l = c.key->xy.size() / 2;
        size_t sig_at = c.iv_at - (4 + 2 * l + 4);
        EXPECT_EQ(u32(r.out, sig_at), 2 * l);
        EXPECT_TRUE(verify(*c.key, hashed, slice(r.out, sig_at + 4, sig_at + 4 + 2 * l), c.secp));
        EXPECT_EQ(r.out[mod(c.chip).header.flags_at] & 0x0C, 0x04);
        EXPECT_EQ(r.calls.at(0).encrypt_type, 1);
    }
    // Behind a bare public key: 256 + 64.
    qm::Options args = enc_args(kKey16);
    qmtest::TempDir dir;
    qmtest::write_text(dir / "p.pub", p256().public_pem);
    args.publickey = (dir / "p.pub").string();
    Outcome r = process("qm510", args, flash_image(mod("qm510"), 0x1000, 64));
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(slice(r.out, 320, 336), kIv);
}

TEST(ImageEncrypt, HashIgnoreWithoutPrivateKeyStillEncrypts) {
    Bytes in = flash_image(mod("qm530"), 0x1000, 64);
    in[122] = 0x02;
    Outcome r = process("qm530", enc_args(kKey16), in);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(slice(r.out, 256, 272), kIv);
    EXPECT_EQ(slice(r.out, 136, 168), slice(in, 136, 168));
    EXPECT_EQ(aes_ctr_decrypt(hex(kKey16), kIv, slice(r.out, 0x1000, r.out.size())), slice(in, 0x1000, in.size()));
}

TEST(ImageEncrypt, OptionErrorsEndTheRunBeforeAnythingIsHandedOn) {
    struct Case {
        std::string chip;
        std::string key, iv, xts, appkeys, secp;
        bool private_key;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"qm510", kKey16, "", "", "", "", false, "[Error] AES IV not given"},
        {"qm510", "", "", "1", "", "", false, "[Error] The key length must be 32 when xts mode enabled"},
        {"qm520", kKey16, kIvText, "1", "", "", false, "[Error] The key length must be 32 when xts mode enabled"},
        {"qm310", kKey32, kIvText, "1", "", "", false, "[Error] XTS mode not supported"},
        {"qm430", "", "", "1", "", "", false, "[Error] XTS mode not supported"},
        {"qm510", kKey16, kIvText, "2", "", "", false, "[Error] XTS mode must be 0 or 1"},
        {"qm510", kKey16, kIvText, "yes", "", "", false, "[Error] XTS mode must be 0 or 1"},
        {"qm510", kKey16 + "0011", kIvText, "", "", "", false, "[Error] Key length error"},
        {"qm420", "zz" + kKey16.substr(2), kIvText, "", "", "", false, "[Error] AES key (--key) is not hex text"},
        {"qm510", kKey16, "0102030405060708090a0b0g00000000", "", "", "", false, "[Error] AES IV is not 32 hex digits"},
        {"qm520", kKey32, kIvText, "", "", "true", true, "[Error] Configuration is not supported"},
        {"qm520", kKey24, kIvText, "", "true", "", false, "[Error] Configuration is not supported"},
        {"qm530", kKey24, kIvText, "", "true", "", false, "[Error] Configuration is not supported"},
        {"qm520", "", "", "", "true", "", false, "Encryption type error when appkeys is set to true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip + " " + c.message);
        qm::Options args;
        auto set = [](qm::OptText& o, const std::string& v) {
            if (!v.empty()) o = v;
        };
        set(args.key, c.key);
        set(args.iv, c.iv);
        set(args.xtsmode, c.xts);
        set(args.appkeys, c.appkeys);
        set(args.secp384r1, c.secp);
        if (c.private_key) args.privatekey = key_file(p384());
        Outcome r = process(c.chip, args, flash_image(mod(c.chip), 0x1000, 64));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        EXPECT_TRUE(r.calls.empty());
        // The AES key is a secret: no message repeats it, not even a mistyped one.
        if (c.key.size() > 2) {
            EXPECT_EQ(r.log.find(c.key.substr(2)), std::string::npos) << r.log;
        }
    }
}

TEST(ImageEncrypt, AppkeysSelectTheEfuseCalls) {
    struct Case {
        std::string chip, appkeys, key;
        bool xts, p384;
        // expected: first call (sign, encrypt type, key given) then app call if any
        int first_sign, first_encrypt;
        bool first_key;
        int app_sign, app_encrypt;  // -1: no app call
        bool app_pk_hash, app_key;
    };
    const std::vector<Case> cases = {
        {"qm510", "shared", kKey16, false, false, 1, 1, true, 1, 1, false, false},
        {"qm510", "true", kKey16, false, false, 0, 0, false, 2, 2, true, true},
        {"qm510", "true", kKey32, true, false, 0, 0, false, 2, 10, true, true},
        {"qm510", "true", kKey24, false, false, 0, 0, false, 2, 0, true, true},
        {"qm520", "true", kKey16, false, false, 0, 0, false, 2, 2, true, true},
        {"qm530", "true", kKey32, false, true, 0, 0, false, 4, 4, true, true},
        {"qm530", "shared", "", false, true, 2, 0, false, 1, 0, false, false},
        {"qm510", "other", kKey16, false, false, 1, 1, true, -1, 0, false, false},
        {"qm420", "true", kKey16, false, false, 1, 1, true, -1, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip + " appkeys " + c.appkeys + " key " + std::to_string(c.key.size()));
        qm::Options args;
        if (!c.key.empty()) args = enc_args(c.key);
        args.appkeys = c.appkeys;
        if (c.xts) args.xtsmode = "1";
        args.privatekey = key_file(c.p384 ? p384() : p256());
        if (c.p384) args.secp384r1 = "true";
        Outcome r = process(c.chip, args, flash_image(mod(c.chip), 0x1000, 64));
        ASSERT_EQ(r.status, 0) << r.log;
        ASSERT_EQ(r.calls.size(), c.app_sign < 0 ? 1u : 2u);
        const auto& first = r.calls[0];
        EXPECT_FALSE(first.appkey);
        EXPECT_EQ(first.sign, c.first_sign);
        EXPECT_EQ(first.encrypt_type, c.first_encrypt);
        EXPECT_EQ(first.flash_key.has_value(), c.first_key);
        EXPECT_EQ(first.pk_hash.has_value(), c.first_sign > 0);
        EXPECT_EQ(first.key_sel, c.first_sign > 0 ? mod(c.chip).key_sel : 0);
        if (c.app_sign < 0) continue;
        const auto& app = r.calls[1];
        EXPECT_TRUE(app.appkey);
        EXPECT_EQ(app.sign, c.app_sign);
        EXPECT_EQ(app.encrypt_type, c.app_encrypt);
        EXPECT_EQ(app.pk_hash.has_value(), c.app_pk_hash);
        EXPECT_EQ(app.flash_key.has_value(), c.app_key);
    }
}
