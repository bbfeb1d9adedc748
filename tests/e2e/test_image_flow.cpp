// The image options through the qmpost command line: outputs checked with
// OpenSSL and zlib, errors leave the image untouched.
#include "e2e/image_run.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

using namespace imgtest;
using qmtest::run_qmpost;
namespace fs = std::filesystem;

namespace {

using e2e::kIv;
using e2e::kKey;
using e2e::kLater;

}  // namespace

TEST(ImageFlow, SignedAndEncryptedImageThroughAnAlias) {
    qmtest::TempDir dir;
    Bytes in = flash_image(kLater, 0x1000, 1000);
    qmtest::write_bytes(dir / "app.bin", in);
    qmtest::write_text(dir / "k.pem", p256().private_pem);
    auto r = run_qmpost({"--chipname", "QM518", "--imgfile", "app.bin", "--privatekey", "k.pem", "--key", kKey,
                         "--iv", kIv},
                        dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Bytes out = qmtest::read_bytes(dir / "app.bin");
    // The chip is named in capitals as "QM518", and the run must still sign and encrypt with the
    // fixed test key and IV.
    ASSERT_EQ(out.size(), in.size() + 8);
    Bytes plain = slice(in, 0x1000, in.size());
    plain.resize(1008, 0);
    Bytes cipher = slice(out, 0x1000, out.size());
    EXPECT_EQ(aes_ctr_decrypt(qm::bytes_from_hex(kKey), qm::bytes_from_hex(kIv), cipher), plain);
    // The digest at 136..168 and the signature at 328..392 both cover header bytes 396..416
    // followed by the ciphertext, not the plain payload.
    Bytes hashed = cat(slice(out, 396, 416), cipher);
    EXPECT_EQ(slice(out, 136, 168), sha256(hashed));
    // Bytes 256..320 hold the 64-byte X then Y of the signing key's public point.
    EXPECT_EQ(slice(out, 256, 320), p256().xy);
    EXPECT_TRUE(verify(p256(), hashed, slice(out, 328, 392), false));
    EXPECT_EQ(out[120], 0x05);
    expect_header_crc(out, 256);
    EXPECT_TRUE(fs::exists(dir / "efusedata.bin"));
}

TEST(ImageFlow, EveryImageOfAListIsProcessed) {
    qmtest::TempDir dir;
    // The two images have different offsets and payload patterns, so each hash check only passes
    // if every image was processed with its own offset.
    Bytes a = flash_image(kLater, 0x1000, 64, 1), b = flash_image(kLater, 0x2000, 64, 2);
    qmtest::write_bytes(dir / "a.bin", a);
    qmtest::write_bytes(dir / "b.bin", b);
    auto r = run_qmpost({"--chipname", "qm510", "--imgfile", "a.bin,b.bin"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (auto [name, offset] : {std::pair{"a.bin", 0x1000}, std::pair{"b.bin", 0x2000}}) {
        Bytes out = qmtest::read_bytes(dir / name);
        // The digest is taken from each file's own offset to its end, here 64 payload bytes.
        EXPECT_EQ(slice(out, 136, 168), sha256(slice(out, offset, out.size()))) << name;
        expect_header_crc(out, 256);
    }
}

TEST(ImageFlow, ErrorsLeaveTheImageAsItWas) {
    qmtest::TempDir dir;
    Bytes in = flash_image(kLater, 0x1000, 64);
    qmtest::write_bytes(dir / "app.bin", in);
    // Each case must fail before anything is written: the image keeps its bytes and no efuse file
    // appears.
    const std::vector<std::vector<std::string>> cases = {
        {"--key", kKey + "00", "--iv", kIv},                    // key length
        {"--key", kKey, "--iv", kIv, "--xtsmode", "1"},          // XTS needs 32 bytes
        {"--fw_append_pkh", "true"},                             // no public key
        {"--secp384r1", "true", "--publickey_str", "AAAA"},      // not a key
    };
    // The arguments are rebuilt for each case, so one case's options never carry into the next.
    for (const auto& extra : cases) {
        std::vector<std::string> args = {"--chipname", "qm510", "--imgfile", "app.bin"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, 1) << extra[0] << "\n" << r.out;
        EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in) << extra[0];
        EXPECT_FALSE(fs::exists(dir / "efusedata.bin")) << extra[0];
    }
    // An image offset beyond the end names the file in an "[Error]" line.
    Bytes bad = in;
    // The offset field at 124 is set to 0x8000, which lies past the end of a file of about 0x1040
    // bytes.
    set_u32(bad, 124, 0x8000);
    qmtest::write_bytes(dir / "bad.bin", bad);
    auto r = run_qmpost({"--chipname", "qm520", "--imgfile", "bad.bin"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[Error] bad.bin"), std::string::npos) << r.out;
    // Even on this error the file keeps its bytes.
    EXPECT_EQ(qmtest::read_bytes(dir / "bad.bin"), bad);
}

TEST(ImageFlow, PublicKeyHashImageGoesToItsOwnFile) {
    qmtest::TempDir dir;
    Bytes in = flash_image(kLater, 0x1000, 64);
    qmtest::write_bytes(dir / "app.bin", in);
    qmtest::write_text(dir / "p.pub", p256().public_pem);
    auto r = run_qmpost({"--chipname", "qm530", "--imgfile", "app.bin", "--publickey", "p.pub", "--fw_append_pkh",
                         "true"},
                        dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // With --fw_append_pkh the input file is left unchanged and the result goes to a second file.
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
    Bytes out = qmtest::read_bytes(dir / "app_with_pk_hash.bin");
    // That file is the input followed by the 32-byte SHA-256 of the public key's X and Y.
    ASSERT_EQ(out.size(), in.size() + 32);
    EXPECT_EQ(slice(out, in.size(), out.size()), sha256(p256().xy));
}

TEST(ImageFlow, ExternalSignatureSegmentHeaderErrorEndsWithStatus1) {
    qmtest::TempDir dir;
    Bytes in = flash_image(kLater, 0x1000, 64);
    set_u32(in, 176, 0x22010000);  // a processed RAM image whose segment header was overwritten
    qmtest::write_bytes(dir / "app.bin", in);
    // The signature, public key and key hash are supplied externally as base64 of 64, 64 and 32
    // patterned bytes, so no private key is used.
    auto r = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--imgfile_sign", base64(pattern(64, 1)),
                         "--publickey_sign", base64(pattern(64, 2)), "--publickey_hash_sign", base64(pattern(32, 3))},
                        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[Error] This image maybe has already been dealed(wrong segheader crc32 found)"),
              std::string::npos)
        << r.out;
    // The refused image is not rewritten.
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
}
