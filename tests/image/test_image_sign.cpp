// Signing: P-256 and P-384 blocks, the 48-byte hash forms, public-key-only
// images, key strings, --fw_append_pkh and the external-signature path. Every
// signature is verified with OpenSSL over the exact hashed bytes.
#include "image_test_fixtures.h"

using namespace imgtest;

namespace {

struct Keys {
    qmtest::TempDir dir;
    std::string priv256, pub256, priv384, pub384;
    Keys() {
        priv256 = write("p256.pem", p256().private_pem);
        pub256 = write("p256.pub", p256().public_pem);
        priv384 = write("p384.pem", p384().private_pem);
        pub384 = write("p384.pub", p384().public_pem);
    }
    std::string write(const std::string& name, const std::string& text) {
        qmtest::write_text(dir / name, text);
        return (dir / name).string();
    }
};

Keys& keys() {
    static Keys k;
    return k;
}

size_t key_block_at(const std::string& chip) { return mod(chip).header.header_len; }

// Checks a public key block with CRC and a signature block at `at`; returns r || s.
Bytes check_blocks(ByteView out, size_t at, const TestKey& key) {
    size_t l = key.xy.size() / 2;
    EXPECT_EQ(slice(out, at, at + 2 * l), key.xy);
    EXPECT_EQ(u32(out, at + 2 * l), crc(out, at, at + 2 * l));
    size_t sig_at = at + 2 * l + 4;
    EXPECT_EQ(u32(out, sig_at), 2 * l);
    EXPECT_EQ(u32(out, sig_at + 4 + 2 * l), crc(out, sig_at, sig_at + 4 + 2 * l));
    return slice(out, sig_at + 4, sig_at + 4 + 2 * l);
}

}  // namespace

TEST(ImageSign, P256SignatureOnEveryChip) {
    qm::Options args;
    args.privatekey = keys().priv256;
    for (const auto& chip : kAllChips) {
        SCOPED_TRACE(chip);
        const auto& g = mod(chip).header;
        Bytes in = flash_image(mod(chip), 0x1000, 512);
        in[g.flags_at] = 0x02;      // a stale signature type
        in[g.hash_cfg_at] = 0x02;   // hash ignore: a signed image gets its hash anyway
        Outcome r = process(chip, args, in);
        ASSERT_EQ(r.status, 0) << r.log;
        Bytes data = slice(r.out, 0x1000, r.out.size());
        EXPECT_EQ(data, slice(in, 0x1000, in.size()));
        Bytes rs = check_blocks(r.out, key_block_at(chip), p256());
        EXPECT_TRUE(verify(p256(), data, rs, false));
        EXPECT_EQ(slice(r.out, g.hash_at, g.hash_at + 32), sha256(data));
        EXPECT_EQ(r.out[g.hash_cfg_at] & 2, 0);
        // Later family replaces the type; earlier family ORs it in.
        EXPECT_EQ(r.out[g.flags_at], mod(chip).later() ? 0x01 : 0x03);
        expect_header_crc(r.out, g.header_len);
        // Behind the blocks the boot area is untouched.
        size_t end = key_block_at(chip) + 140;
        EXPECT_EQ(slice(r.out, end, 0x1000), slice(in, end, 0x1000));
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].sign, 1);
        EXPECT_EQ(r.calls[0].pk_hash, sha256(p256().xy));
        EXPECT_NE(r.log.find("Get Public key from private key"), std::string::npos);
        EXPECT_EQ(r.log.find("Using secp384r1"), std::string::npos);
    }
}

TEST(ImageSign, P384OnQm510EnlargesTheHeader) {
    qm::Options args;
    args.privatekey = keys().priv384;
    args.secp384r1 = "true";
    Bytes in = flash_image(mod("qm510"), 0x1000, 512);
    set_u32(in, 176, 0xA0000000);
    Outcome r = process("qm510", args, in);
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(r.out.size(), in.size());
    Bytes data = slice(r.out, 0x1000, r.out.size());
    EXPECT_EQ(data, slice(in, 0x1000, in.size()));
    EXPECT_EQ(slice(r.out, 136, 184), sha384(data));
    EXPECT_EQ(u32(r.out, 192), 0xA0000000u) << "xip_addr moved 16 bytes on";
    EXPECT_EQ(slice(r.out, 184, 268), slice(in, 168, 252));
    expect_header_crc(r.out, 272);
    Bytes rs = check_blocks(r.out, 272, p384());
    EXPECT_TRUE(verify(p384(), data, rs, true));
    size_t end = 272 + 100 + 104;
    EXPECT_EQ(slice(r.out, end, 4080), slice(in, end - 16, 4064)) << "boot padding moved 16 bytes on";
    EXPECT_EQ(r.out[120] & 3, 1);
    EXPECT_EQ(u32(r.out, 132), 512u);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].sign, 1);
    EXPECT_EQ(r.calls[0].pk_hash, sha384(p384().xy));
    EXPECT_NE(r.log.find("Using secp384r1"), std::string::npos);
}

TEST(ImageSign, P256KeyWithSha384OnQm510) {
    qm::Options args;
    args.privatekey = keys().priv256;
    args.secp384r1 = "true";
    Outcome r = process("qm510", args, flash_image(mod("qm510"), 0x1000, 64));
    ASSERT_EQ(r.status, 0) << r.log;
    Bytes data = slice(r.out, 0x1000, r.out.size());
    EXPECT_EQ(slice(r.out, 136, 184), sha384(data));
    Bytes rs = check_blocks(r.out, 272, p256());
    EXPECT_EQ(rs.size(), 64u);
    EXPECT_TRUE(verify(p256(), data, rs, true));
    EXPECT_EQ(r.calls.at(0).pk_hash, sha384(p256().xy));
}

TEST(ImageSign, Qm510Sha384NeedsFreeBootPadding) {
    qm::Options args;
    args.privatekey = keys().priv384;
    args.secp384r1 = "true";
    Outcome low = process("qm510", args, flash_image(mod("qm510"), 0x800, 64));
    EXPECT_EQ(low.status, 1);
    EXPECT_NE(low.log.find("not free boot area padding"), std::string::npos);
    EXPECT_TRUE(low.calls.empty());
    EXPECT_EQ(process("qm510", args, ram_image(mod("qm510"), 0x20010000, 8192)).status, 1);
    // Without a written hash the header keeps its 256 bytes, whatever the offset.
    qm::Options pub_only;
    pub_only.publickey = keys().pub384;
    pub_only.secp384r1 = "true";
    Bytes in = flash_image(mod("qm510"), 0x800, 64);
    in[122] = 0x02;
    Outcome r = process("qm510", pub_only, in);
    ASSERT_EQ(r.status, 0) << r.log;
    expect_header_crc(r.out, 256);
    EXPECT_EQ(slice(r.out, 256, 352), p384().xy);
}

TEST(ImageSign, P384OnQm520AndQm530SplitsTheHash) {
    qm::Options args;
    args.privatekey = keys().priv384;
    args.secp384r1 = "true";
    for (const std::string chip : {"qm520", "qm530"}) {
        SCOPED_TRACE(chip);
        Outcome r = process(chip, args, flash_image(mod(chip), 0x1000, 256));
        ASSERT_EQ(r.status, 0) << r.log;
        Bytes data = slice(r.out, 0x1000, r.out.size());
        Bytes h = sha384(data);
        EXPECT_EQ(slice(r.out, 136, 168), slice(h, 0, 32));
        EXPECT_EQ(slice(r.out, 256, 272), slice(h, 32, 48));
        expect_header_crc(r.out, 256);  // the hash tail lies outside the header CRC
        EXPECT_TRUE(verify(p384(), data, check_blocks(r.out, 272, p384()), true));
        EXPECT_EQ(r.out[120] & 3, 2);
        EXPECT_EQ(r.calls.at(0).sign, 2);

        // RAM image: 16 bytes for the hash tail between header and blocks.
        Bytes ram = ram_image(mod(chip), 0x61000000, 64);
        Outcome rr = process(chip, args, ram);
        ASSERT_EQ(rr.status, 0) << rr.log;
        ASSERT_EQ(rr.out.size(), 256 + 16 + 100 + 104 + 16 + 64);
        Bytes hashed = slice(rr.out, 476, rr.out.size());
        Bytes rh = sha384(hashed);
        EXPECT_EQ(slice(rr.out, 256, 272), slice(rh, 32, 48));
        EXPECT_TRUE(verify(p384(), hashed, check_blocks(rr.out, 272, p384()), true));
        EXPECT_EQ(u32(rr.out, 476 + 4), 64u) << "segment header behind the blocks";
    }
}

TEST(ImageSign, Sha384OnQm520NeedsAKey) {
    qm::Options args;
    args.secp384r1 = "true";
    for (const std::string chip : {"qm520", "qm530"}) {
        Outcome r = process(chip, args, flash_image(mod(chip), 0x1000, 64));
        EXPECT_EQ(r.status, 1) << chip;
        EXPECT_TRUE(r.calls.empty());
    }
    args.appkeys = "true";
    args.privatekey = keys().priv384;
    Outcome r = process("qm520", args, flash_image(mod("qm520"), 0x1000, 64));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.log.find("[Error] Configuration is not supported"), std::string::npos);
}

TEST(ImageSign, PublicKeyOnlyLeavesTheImageUnsigned) {
    struct Case {
        std::string chip;
        bool secp;
        size_t at;
        int sign;
        bool sha384_pkh;
    };
    for (const auto& c : std::vector<Case>{{"qm420", false, 176, 1, false},
                                           {"qm430", false, 240, 1, false},
                                           {"qm510", false, 256, 1, false},
                                           {"qm520", true, 272, 2, true}}) {
        SCOPED_TRACE(c.chip);
        const TestKey& key = c.secp ? p384() : p256();
        qm::Options args;
        args.publickey = c.secp ? keys().pub384 : keys().pub256;
        if (c.secp) args.secp384r1 = "true";
        Bytes in = flash_image(mod(c.chip), 0x1000, 64);
        in[mod(c.chip).header.flags_at] = 0x02;
        Outcome r = process(c.chip, args, in);
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(slice(r.out, c.at, c.at + key.xy.size()), key.xy);
        size_t end = c.at + key.xy.size();
        EXPECT_EQ(slice(r.out, end, 0x1000), slice(in, end, 0x1000)) << "no CRC, no signature block";
        EXPECT_EQ(r.out[mod(c.chip).header.flags_at], 0x02) << "signature type untouched";
        EXPECT_NE(r.log.find("Image not sign"), std::string::npos);
        EXPECT_EQ(r.calls.at(0).sign, c.sign);
        EXPECT_EQ(r.calls.at(0).pk_hash, c.sha384_pkh ? sha384(key.xy) : sha256(key.xy));
    }
}

TEST(ImageSign, KeysGivenAsStrings) {
    qm::Options args;
    args.privatekey = keys().priv384;  // a string wins over a file given for the same key
    args.privatekey_str = pem_body(p256().private_pem);
    args.publickey_str = pem_body(p256().public_pem);
    Outcome r = process("qm530", args, flash_image(mod("qm530"), 0x1000, 64));
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.log.find("Get Public key from private key"), std::string::npos) << "public key string used";
    Bytes data = slice(r.out, 0x1000, r.out.size());
    EXPECT_TRUE(verify(p256(), data, check_blocks(r.out, 256, p256()), false));

    qm::Options pub_only;
    pub_only.publickey_str = pem_body(p256().public_pem);
    Outcome p = process("qm420", pub_only, flash_image(mod("qm420"), 0x1000, 64));
    ASSERT_EQ(p.status, 0) << p.log;
    EXPECT_EQ(slice(p.out, 176, 240), p256().xy);
}

TEST(ImageSign, UnusableKeysEndTheRun) {
    auto& k = keys();
    std::string garbage = k.write("garbage.pem", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    std::string rsa_file = k.write("rsa.pem", bio_text(b));
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, rsa);
    std::string rsa_pub = k.write("rsa.pub", bio_text(b));
    EVP_PKEY_free(rsa);

    struct Case {
        std::string chip;
        qm::Options args;
    };
    std::vector<Case> cases(6);
    cases[0] = {"qm510", {}};
    cases[0].args.privatekey = garbage;
    cases[1] = {"qm510", {}};
    cases[1].args.privatekey = rsa_file;
    cases[2] = {"qm520", {}};
    cases[2].args.publickey = rsa_pub;
    cases[3] = {"qm310", {}};
    cases[3].args.privatekey = k.priv384;  // earlier family: coordinates of 32 bytes only
    cases[4] = {"qm510", {}};
    cases[4].args.privatekey = (k.dir / "missing.pem").string();
    cases[5] = {"qm510", {}};
    cases[5].args.publickey_str = "not base64 !";
    for (const auto& c : cases) {
        Outcome r = process(c.chip, c.args, flash_image(mod(c.chip), 0x1000, 64));
        EXPECT_EQ(r.status, 1) << c.chip << " " << r.log;
        EXPECT_TRUE(r.calls.empty());
    }
}

TEST(ImageSign, PublicKeyHashAppendedToTheImage) {
    qm::Options args;
    args.publickey = keys().pub256;
    args.fw_append_pkh = "true";
    Bytes in = flash_image(mod("qm510"), 0x1000, 64);
    Outcome r = process("qm510", args, in);
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(r.out.size(), in.size() + 32);
    EXPECT_EQ(slice(r.out, in.size(), r.out.size()), sha256(p256().xy));
    EXPECT_EQ(u32(r.out, 132), 64u + 32u);
    EXPECT_EQ(slice(r.out, 136, 168), sha256(slice(r.out, 0x1000, r.out.size())));
    EXPECT_EQ(slice(r.out, 256, 0x1000), slice(in, 256, 0x1000)) << "no public key block";
    EXPECT_EQ(r.calls.at(0).sign, 0);

    // With a private key the signature covers the appended hash.
    args.privatekey = keys().priv384;
    args.publickey = keys().pub384;
    args.secp384r1 = "true";
    Outcome s = process("qm530", args, flash_image(mod("qm530"), 0x1000, 64));
    ASSERT_EQ(s.status, 0) << s.log;
    Bytes data = slice(s.out, 0x1000, s.out.size());
    EXPECT_EQ(slice(data, 64, 112), sha384(p384().xy));
    EXPECT_TRUE(verify(p384(), data, check_blocks(s.out, 272, p384()), true));
    EXPECT_NE(s.log.find("Get Public key from private key"), std::string::npos);

    qm::Options no_key;
    no_key.fw_append_pkh = "true";
    Outcome e = process("qm510", no_key, in);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.log.find("--fw_append_pkh true needs a public key"), std::string::npos);
}

TEST(ImageSign, ExternalSignature) {
    Bytes pk = pattern(64, 21), pkh = pattern(32, 22), sig = pattern(64, 23);
    qm::Options args;
    args.publickey_sign = base64(pk);
    args.publickey_hash_sign = base64(pkh);
    args.imgfile_sign = base64(sig);
    args.key = "00112233445566778899aabbccddeeff";  // not read on this path
    args.appkeys = "true";
    for (const auto& chip : kLaterChips) {
        SCOPED_TRACE(chip);
        Bytes in = flash_image(mod(chip), 0x1000, 64);
        in[120] = 0x02;
        in[122] = 0x02;
        Outcome r = process(chip, args, in);
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_NE(r.log.find("Flash  Image"), std::string::npos);
        EXPECT_EQ(slice(r.out, 256, 320), pk);
        EXPECT_EQ(u32(r.out, 320), crc(pk));
        EXPECT_EQ(u32(r.out, 324), 64u);
        EXPECT_EQ(slice(r.out, 328, 392), sig);
        EXPECT_EQ(u32(r.out, 392), crc(r.out, 324, 392));
        EXPECT_EQ(r.out[120], 0x03) << "bit 0 ORed in";
        EXPECT_EQ(slice(r.out, 136, 168), sha256(slice(in, 0x1000, in.size())));
        EXPECT_EQ(slice(r.out, 0x1000, r.out.size()), slice(in, 0x1000, in.size())) << "not encrypted";
        ASSERT_EQ(r.calls.size(), 2u);
        EXPECT_EQ(r.calls[1].sign, 2);
        EXPECT_EQ(r.calls[1].pk_hash, pkh);
        EXPECT_EQ(r.calls[1].encrypt_type, 0);
        EXPECT_FALSE(r.calls[1].flash_key);
    }
    args.appkeys.reset();
    // A RAM image: blocks behind the header, no IV block, then the segment.
    // The qm510 rule, address adjustment included, classifies on every chip here.
    Bytes ram = ram_image(mod("qm520"), 0x20010000, 64);
    ram[120] = 0x02;
    Outcome r = process("qm520", args, ram);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("RAM  Image"), std::string::npos);
    ASSERT_EQ(r.out.size(), 256 + 68 + 72 + 16 + 64);
    EXPECT_EQ(r.out[120], 0x03);
    EXPECT_EQ(u32(r.out, 396), 0x20010000u);
    EXPECT_EQ(u32(r.out, 176), 0x22010000u);
    EXPECT_EQ(slice(r.out, 136, 168), sha256(slice(r.out, 396, r.out.size())));
    EXPECT_EQ(r.calls.at(0).sign, 1);
    EXPECT_EQ(r.calls.at(0).key_sel, 0);
    EXPECT_EQ(r.calls.at(0).pk_hash, pkh);
}

TEST(ImageSign, ExternalSignatureErrors) {
    qm::Options args;
    args.publickey_sign = base64(pattern(64, 1));
    args.publickey_hash_sign = base64(pattern(32, 2));
    args.imgfile_sign = "abc";  // not whole base64 groups
    Outcome r = process("qm510", args, flash_image(mod("qm510"), 0x1000, 64));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.log.find("--imgfile_sign is not valid base64"), std::string::npos);
    for (std::string bad : {"ab$d", "a=bc", "abcd====", "===="}) {
        args.imgfile_sign = bad;
        EXPECT_EQ(process("qm510", args, flash_image(mod("qm510"), 0x1000, 64)).status, 1) << bad;
    }
    args.imgfile_sign = base64(pattern(64, 3));
    Bytes processed = flash_image(mod("qm530"), 0x1000, 64);
    set_u32(processed, 176, 0x22010000);  // a RAM image whose segment header is gone
    Outcome e = process("qm530", args, processed);
    EXPECT_EQ(e.status, 1) << "ends with status 1, not 0";
    EXPECT_NE(e.log.find("[Error] This image maybe has already been dealed(wrong segheader crc32 found)"),
              std::string::npos);
    // The earlier family has no external-signature path: a plain image results.
    Outcome plain = process("qm310", args, flash_image(mod("qm310"), 0x1000, 64));
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.calls.at(0).sign, 0);
}

TEST(ImageSign, ExternalSha384SignatureOnQm520KeepsRoomForTheHashTail) {
    Bytes pk = pattern(96, 31), pkh = pattern(48, 32), sig = pattern(96, 33);
    qm::Options args;
    args.publickey_sign = base64(pk);
    args.publickey_hash_sign = base64(pkh);
    args.imgfile_sign = base64(sig);
    args.secp384r1 = "true";
    Outcome r = process("qm520", args, flash_image(mod("qm520"), 0x1000, 64));
    ASSERT_EQ(r.status, 0) << r.log;
    Bytes h = sha384(slice(r.out, 0x1000, r.out.size()));
    EXPECT_EQ(slice(r.out, 256, 272), slice(h, 32, 48));
    EXPECT_EQ(slice(r.out, 272, 368), pk);
    EXPECT_EQ(u32(r.out, 368), crc(pk));
    EXPECT_EQ(u32(r.out, 372), 96u);
    EXPECT_EQ(slice(r.out, 376, 472), sig);
    EXPECT_EQ(r.out[120] & 3, 2);
    EXPECT_EQ(r.calls.at(0).sign, 2);
}
