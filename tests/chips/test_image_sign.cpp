// Signing: P-256 and P-384 blocks, the 48-byte hash forms, public-key-only
// images, key strings, --fw_append_pkh and the external-signature path. Every
// signature is verified with OpenSSL over the exact hashed bytes.
#include "support/test_log.h"
#include "chips/image_pipeline_fixture.h"

using namespace imgtest;

namespace {

size_t key_block_at(const std::string& chip) { return geom(chip).header_len; }

qm::ImageSettings signing_with(const TestKey& key, bool secp = false) {
    qm::ImageSettings s;
    s.signing.private_key = private_key(key);
    s.signing.secp384r1 = secp;
    return s;
}

qm::ImageSettings public_key_only(const TestKey& key, bool secp = false) {
    qm::ImageSettings s;
    s.signing.public_key = public_key(key);
    s.signing.secp384r1 = secp;
    return s;
}

qm::ExternalSignature external(ByteView signature, ByteView pk, ByteView pk_hash) {
    return {Bytes(signature.begin(), signature.end()), Bytes(pk.begin(), pk.end()), Bytes(pk_hash.begin(), pk_hash.end())};
}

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
    qm::ImageSettings s = signing_with(p256());
    for (const auto& chip : kAllChips) {
        SCOPED_TRACE(chip);
        const auto& g = geom(chip);
        Bytes in = flash_image(g, 0x1000, 512);
        in[g.flags_at] = 0x02;      // a stale signature type
        in[g.hash_cfg_at] = 0x02;   // hash ignore: a signed image gets its hash anyway
        Outcome r = process(chip, s, in);
        ASSERT_EQ(r.status, 0) << r.log;
        Bytes data = slice(r.out, 0x1000, r.out.size());
        EXPECT_EQ(data, slice(in, 0x1000, in.size()));
        Bytes rs = check_blocks(r.out, key_block_at(chip), p256());
        EXPECT_TRUE(verify(p256(), data, rs, false));
        EXPECT_EQ(slice(r.out, g.hash_at, g.hash_at + 32), sha256(data));
        EXPECT_EQ(r.out[g.hash_cfg_at] & 2, 0);
        // Later family replaces the type; earlier family ORs it in.
        EXPECT_EQ(r.out[g.flags_at], later(chip) ? 0x01 : 0x03);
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
    Bytes in = flash_image(geom("qm510"), 0x1000, 512);
    set_u32(in, 176, 0xA0000000);
    Outcome r = process("qm510", signing_with(p384(), true), in);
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

TEST(ImageSign, KeyCurveMustMatchTheSigningMode) {
    struct Case {
        std::string chip;
        const TestKey* key;
        bool secp, private_key;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"qm510", &p256(), true, true, "test private key: the key is P-256, but qm510 signs with P-384 (--secp384r1 true)"},
        {"qm520", &p384(), false, true,
         "test private key: the key is P-384, but qm520 signs with P-256 (without --secp384r1 true)"},
        {"qm310", &p384(), false, true, "test private key: the key is P-384, but qm310 signs with P-256 (the only curve of its family)"},
        {"qm420", &p384(), true, false, "test public key: the key is P-384, but qm420 signs with P-256 (the only curve of its family)"},
        {"qm530", &p256(), true, false, "test public key: the key is P-256, but qm530 signs with P-384 (--secp384r1 true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        qm::ImageSettings s = c.private_key ? signing_with(*c.key, c.secp) : public_key_only(*c.key, c.secp);
        Outcome r = process(c.chip, s, flash_image(geom(c.chip), 0x1000, 64));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.log.find("[Error] " + c.message), std::string::npos) << r.log;
        EXPECT_TRUE(r.calls.empty());
    }
    // A public key beside the private key must be that key's own.
    qm::ImageSettings s = signing_with(p256());
    s.signing.public_key = public_key(make_key("P-256"));
    Outcome r = process("qm510", s, flash_image(geom("qm510"), 0x1000, 64));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.log.find("[Error] test public key: the public key does not belong to the private key test private key"),
              std::string::npos)
        << r.log;
    EXPECT_TRUE(r.calls.empty());
}

TEST(ImageSign, SameImageAndKeyGiveTheSameBytes) {
    for (const auto& [chip, key, secp] : {std::tuple{"qm420", &p256(), false}, std::tuple{"qm520", &p384(), true}}) {
        SCOPED_TRACE(chip);
        qm::ImageSettings s = signing_with(*key, secp);
        Bytes in = flash_image(geom(chip), 0x1000, 300);
        Outcome a = process(chip, s, in), b = process(chip, s, in);
        ASSERT_EQ(a.status, 0) << a.log;
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.log, b.log);
    }
}

TEST(ImageSign, Qm510Sha384NeedsFreeBootPadding) {
    qm::ImageSettings s = signing_with(p384(), true);
    Outcome low = process("qm510", s, flash_image(geom("qm510"), 0x800, 64));
    EXPECT_EQ(low.status, 1);
    EXPECT_NE(low.log.find("not free boot area padding"), std::string::npos);
    EXPECT_TRUE(low.calls.empty());
    EXPECT_EQ(process("qm510", s, ram_image(geom("qm510"), 0x20010000, 8192)).status, 1);
    // Without a written hash the header keeps its 256 bytes, whatever the offset.
    Bytes in = flash_image(geom("qm510"), 0x800, 64);
    in[122] = 0x02;
    Outcome r = process("qm510", public_key_only(p384(), true), in);
    ASSERT_EQ(r.status, 0) << r.log;
    expect_header_crc(r.out, 256);
    EXPECT_EQ(slice(r.out, 256, 352), p384().xy);
}

TEST(ImageSign, P384OnQm520AndQm530SplitsTheHash) {
    qm::ImageSettings s = signing_with(p384(), true);
    for (const std::string chip : {"qm520", "qm530"}) {
        SCOPED_TRACE(chip);
        Outcome r = process(chip, s, flash_image(geom(chip), 0x1000, 256));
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
        Bytes ram = ram_image(geom(chip), 0x61000000, 64);
        Outcome rr = process(chip, s, ram);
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
    qm::ImageSettings s;
    s.signing.secp384r1 = true;
    for (const std::string chip : {"qm520", "qm530"}) {
        Outcome r = process(chip, s, flash_image(geom(chip), 0x1000, 64));
        EXPECT_EQ(r.status, 1) << chip;
        EXPECT_NE(r.log.find("needs a private or public key"), std::string::npos) << r.log;
        EXPECT_TRUE(r.calls.empty());
    }
    s.app_keys = qm::AppKeys::separate;
    s.signing.private_key = private_key(p384());
    Outcome r = process("qm520", s, flash_image(geom("qm520"), 0x1000, 64));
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
        Bytes in = flash_image(geom(c.chip), 0x1000, 64);
        in[geom(c.chip).flags_at] = 0x02;
        Outcome r = process(c.chip, public_key_only(key, c.secp), in);
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(slice(r.out, c.at, c.at + key.xy.size()), key.xy);
        size_t end = c.at + key.xy.size();
        EXPECT_EQ(slice(r.out, end, 0x1000), slice(in, end, 0x1000)) << "no CRC, no signature block";
        EXPECT_EQ(r.out[geom(c.chip).flags_at], 0x02) << "signature type untouched";
        EXPECT_NE(r.log.find("Image not sign"), std::string::npos);
        EXPECT_EQ(r.calls.at(0).sign, c.sign);
        EXPECT_EQ(r.calls.at(0).pk_hash, c.sha384_pkh ? sha384(key.xy) : sha256(key.xy));
    }
}

TEST(ImageSign, GivenPublicKeyGoesBesideThePrivateKey) {
    qm::ImageSettings s = signing_with(p256());
    s.signing.public_key = public_key(p256());
    Outcome r = process("qm530", s, flash_image(geom("qm530"), 0x1000, 64));
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.log.find("Get Public key from private key"), std::string::npos) << "the given public key is used";
    Bytes data = slice(r.out, 0x1000, r.out.size());
    EXPECT_TRUE(verify(p256(), data, check_blocks(r.out, 256, p256()), false));
}

TEST(ImageSign, LogLinesComeInTheirOrder) {
    Outcome r = process("qm510", signing_with(p256()), flash_image(geom("qm510"), 0x1000, 64));
    ASSERT_EQ(r.status, 0) << r.log;
    std::vector<std::string> order = {"Flash config crc: ", "Clock config crc: ", "Flash Image",
                                      "Image offset: 0x1000", "Image hash: ", "Get Public key from private key",
                                      "Public key: ", "Public key hash: ", "Signature = ", "Image offset: 0x1000",
                                      "Bootheader config crc: "};
    size_t at = 0;
    for (const auto& line : order) {
        size_t found = r.log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after byte " << at << " of\n" << r.log;
        at = found + line.size();
    }
}

TEST(ImageSign, UnusableKeysEndTheRunWithThePlainLibraryText) {
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, rsa);
    std::string rsa_pub = bio_text(b);
    EVP_PKEY_free(rsa);

    struct Case {
        std::string chip;
        qm::ImageSettings settings;
        std::string line;  // the last log line
    };
    std::vector<Case> cases(2);
    cases[0] = {"qm510", {}, "error:"};  // the crypto library's own text
    cases[0].settings.signing.private_key = qm::KeyText{
        "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "garbage"};
    cases[1] = {"qm520", {}, "the public key is not an EC key"};
    cases[1].settings.signing.public_key = qm::KeyText{rsa_pub, "rsa"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Outcome r = process(c.chip, c.settings, flash_image(geom(c.chip), 0x1000, 64));
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_TRUE(r.calls.empty());
        std::string last = r.log.substr(r.log.rfind('\n') + 1);
        EXPECT_NE(last.find(c.line), std::string::npos) << r.log;
        EXPECT_EQ(last.find("\x1b["), std::string::npos) << "a plain line";
    }
}

TEST(ImageSign, PublicKeyHashAppendedToTheImage) {
    qm::ImageSettings s = public_key_only(p256());
    s.signing.append_pk_hash = true;
    Bytes in = flash_image(geom("qm510"), 0x1000, 64);
    Outcome r = process("qm510", s, in);
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(r.out.size(), in.size() + 32);
    EXPECT_EQ(slice(r.out, in.size(), r.out.size()), sha256(p256().xy));
    EXPECT_EQ(u32(r.out, 132), 64u + 32u);
    EXPECT_EQ(slice(r.out, 136, 168), sha256(slice(r.out, 0x1000, r.out.size())));
    EXPECT_EQ(slice(r.out, 256, 0x1000), slice(in, 256, 0x1000)) << "no public key block";
    EXPECT_EQ(r.calls.at(0).sign, 0);

    // With a private key the signature covers the appended hash.
    qm::ImageSettings both = signing_with(p384(), true);
    both.signing.public_key = public_key(p384());
    both.signing.append_pk_hash = true;
    Outcome b = process("qm530", both, flash_image(geom("qm530"), 0x1000, 64));
    ASSERT_EQ(b.status, 0) << b.log;
    Bytes data = slice(b.out, 0x1000, b.out.size());
    EXPECT_EQ(slice(data, 64, 112), sha384(p384().xy));
    EXPECT_TRUE(verify(p384(), data, check_blocks(b.out, 272, p384()), true));
    EXPECT_NE(b.log.find("Get Public key from private key"), std::string::npos);

    qm::ImageSettings no_key;
    no_key.signing.append_pk_hash = true;
    Outcome e = process("qm510", no_key, in);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.log.find("appending the public key hash to the firmware needs a public key"), std::string::npos);
}

// A signature made elsewhere over `signed_data` with `key`, as the options give it.
qm::ExternalSignature signed_elsewhere(const TestKey& key, ByteView signed_data, bool sha384, bool der = false) {
    Bytes digest = sha384 ? imgtest::sha384(signed_data) : imgtest::sha256(signed_data);
    return external(openssl_sign_digest(key, digest, der), key.xy, sha384 ? imgtest::sha384(key.xy) : imgtest::sha256(key.xy));
}

TEST(ImageSign, ExternalSignature) {
    qm::ImageSettings s;
    s.app_keys = qm::AppKeys::separate;
    for (const auto& chip : kLaterChips) {
        SCOPED_TRACE(chip);
        Bytes in = flash_image(geom(chip), 0x1000, 64);
        in[120] = 0x02;
        in[122] = 0x02;
        s.signing.external = signed_elsewhere(p256(), slice(in, 0x1000, in.size()), false);
        const Bytes& pk = s.signing.external->public_key;
        const Bytes& pkh = s.signing.external->public_key_hash;
        const Bytes& sig = s.signing.external->signature;
        Outcome r = process(chip, s, in);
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
    s.app_keys = qm::AppKeys::off;
    // A RAM image: blocks behind the header, no IV block, then the segment.
    // The qm510 rule, address adjustment included, classifies on every chip here.
    Bytes ram = ram_image(geom("qm520"), 0x20010000, 64);
    ram[120] = 0x02;
    // Split signing: the digest this path will check, signed elsewhere
    // (DER, as openssl pkeyutl writes it).
    qmtest::TestContext ctx;
    Bytes digest = qm::external_signing_digest(ctx, qm::chip_named("qm520"), s, ram, "ram.bin");
    s.signing.external = external(openssl_sign_digest(p256(), digest, true), p256().xy, sha256(p256().xy));
    const Bytes& pkh = s.signing.external->public_key_hash;
    Outcome r = process("qm520", s, ram);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("RAM  Image"), std::string::npos);
    ASSERT_EQ(r.out.size(), 256 + 68 + 72 + 16 + 64);
    EXPECT_EQ(r.out[120], 0x03);
    EXPECT_EQ(u32(r.out, 396), 0x20010000u);
    EXPECT_EQ(u32(r.out, 176), 0x22010000u);
    EXPECT_EQ(slice(r.out, 136, 168), sha256(slice(r.out, 396, r.out.size())));
    EXPECT_TRUE(verify(p256(), slice(r.out, 396, r.out.size()), slice(r.out, 256 + 68 + 4, 256 + 68 + 68), false));
    EXPECT_EQ(r.calls.at(0).sign, 1);
    EXPECT_EQ(r.calls.at(0).pk_hash, pkh);
}

TEST(ImageSign, ExternalSignaturePathOnlyWhereItApplies) {
    qm::ImageSettings s;
    s.signing.external = external(pattern(64, 3), pattern(64, 1), pattern(32, 2));
    Bytes processed = flash_image(geom("qm530"), 0x1000, 64);
    set_u32(processed, 176, 0x22010000);  // a RAM image whose segment header is gone
    Outcome e = process("qm530", s, processed);
    EXPECT_EQ(e.status, 1) << "ends with status 1, not 0";
    EXPECT_NE(e.log.find("[Error] This image maybe has already been dealed(wrong segheader crc32 found)"),
              std::string::npos);
    EXPECT_TRUE(e.calls.empty());
    // The earlier family has no external-signature path: a plain image results.
    EXPECT_FALSE(qm::uses_external_signature(qm::chip_named("qm310"), s));
    EXPECT_TRUE(qm::uses_external_signature(qm::chip_named("qm510"), s));
    EXPECT_FALSE(qm::uses_external_signature(qm::chip_named("qm510"), qm::ImageSettings{}));
    Outcome plain = process("qm310", s, flash_image(geom("qm310"), 0x1000, 64));
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.calls.at(0).sign, 0);
    EXPECT_NE(plain.log.find("Flash Image"), std::string::npos);
}

TEST(ImageSign, ExternalSha384SignatureOnQm520KeepsRoomForTheHashTail) {
    Bytes in = flash_image(geom("qm520"), 0x1000, 64);
    qm::ImageSettings s;
    s.signing.external = signed_elsewhere(p384(), slice(in, 0x1000, in.size()), true);
    s.signing.secp384r1 = true;
    const Bytes pk = p384().xy, sig = s.signing.external->signature;
    Outcome r = process("qm520", s, in);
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

TEST(ImageSign, ExternalSignatureIsCheckedBeforeWriting) {
    Bytes in = flash_image(geom("qm510"), 0x1000, 64);
    const Bytes data = slice(in, 0x1000, in.size());
    const qm::ExternalSignature good = signed_elsewhere(p256(), data, false);
    Bytes other_data = data;
    other_data[0] ^= 1;
    Bytes off_curve = p256().xy;
    off_curve[0] ^= 1;
    struct Case {
        std::string name;
        qm::ExternalSignature external;
        bool secp;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"signature of other data", signed_elsewhere(p256(), other_data, false), false,
         "the external signature does not verify against the image hash and the external public key"},
        {"a P-384 signature for a P-256 key", external(signed_elsewhere(p384(), data, false).signature, p256().xy, sha256(p256().xy)),
         false, "the external signature: 96 bytes are neither r || s of 64 bytes nor a DER ECDSA signature"},
        {"wrong key hash", external(good.signature, good.public_key, sha256(p384().xy)), false,
         "the external public key hash is not the SHA-256 hash of the external public key"},
        {"point not on the curve", external(good.signature, off_curve, sha256(off_curve)), false,
         "the external public key: the 64 bytes are not a P-256 public key"},
        {"P-256 key for P-384 signing", external(good.signature, good.public_key, sha384(p256().xy)), true,
         "the external public key: the 64 bytes are not a P-384 public key"},
        {"P-384 key padded", external(good.signature, cat(Bytes(132 - 96, 0), p384().xy), sha256(cat(Bytes(132 - 96, 0), p384().xy))),
         true, "the external public key: the 132 bytes are not a P-384 public key (X || Y, 96 bytes)"},
        {"not a signature", external(pattern(64, 3), good.public_key, good.public_key_hash), false,
         "the external signature does not verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::ImageSettings s;
        s.signing.external = c.external;
        s.signing.secp384r1 = c.secp;
        Outcome r = process("qm510", s, in);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.log.find("[Error] " + c.message), std::string::npos) << r.log;
        EXPECT_TRUE(r.calls.empty());
    }
}
