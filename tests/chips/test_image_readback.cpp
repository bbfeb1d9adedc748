// What the pipeline writes, read back through the boot header reader: every
// field of the reader checked against the image the pipeline made, with the
// hash recomputed and the signature verified by OpenSSL.
#include "chips/image_pipeline_fixture.h"
#include "libs/formats/boot_header.h"

using namespace imgtest;

namespace {

const Bytes kKey16 = qm::bytes_from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kKey32 = qm::bytes_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};

}  // namespace

// Each case gives a chip, signing key, curve and AES key and lists what the reader must report
// from the output.
TEST(ImageReadback, ReaderSeesWhatThePipelineWrote) {
    struct Case {
        std::string chip;
        const TestKey* key;  // signing key, or none
        bool secp;
        const Bytes* aes_key;
        bool xts;
        // expected
        int sign, aes;
        // header_len is the boot header length, key_at the offset of the public key coordinates,
        // and hash_len 32 for SHA-256 or 48 for SHA-384.
        size_t header_len, key_at, hash_len;
    };
    const std::vector<Case> cases = {
        {"qm310", nullptr, false, nullptr, false, 0, 0, 176, 0, 32},
        {"qm420", &p256(), false, &kKey16, false, 1, 1, 176, 176, 32},
        {"qm430", &p256(), false, nullptr, false, 1, 0, 240, 240, 32},
        {"qm510", &p256(), false, &kKey32, true, 1, 1, 256, 256, 32},
        {"qm510", &p384(), true, &kKey16, false, 1, 1, 272, 272, 48},  // enlarged header
        {"qm510", nullptr, false, &kKey32, false, 0, 2, 256, 0, 32},
        {"qm520", &p384(), true, &kKey16, false, 2, 1, 256, 272, 48},  // hash tail at 256
        {"qm530", &p384(), true, nullptr, false, 2, 0, 256, 272, 48},  // type 2, not encrypted
        {"qm530", &p256(), false, &kKey16, false, 1, 1, 256, 256, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip + " sign " + std::to_string(c.sign) + " aes " + std::to_string(c.aes));
        qm::ImageSettings s;
        if (c.key) s.signing.private_key = private_key(*c.key);
        s.signing.secp384r1 = c.secp;
        if (c.aes_key) {
            s.encryption.key = *c.aes_key;
            s.encryption.iv = kIv;
            s.encryption.xts = c.xts;
        }
        const qm::HeaderGeometry& g = geom(c.chip);
        Bytes in = flash_image(g, 0x1000, 200);
        in[g.hash_cfg_at] = 0x01;  // header CRC ignore: kept
        Outcome r = process(c.chip, s, in);
        ASSERT_EQ(r.status, 0) << r.log;

        qm::BootHeader h = qm::read_boot_header(r.out, g, "app.bin");
        EXPECT_EQ(h.magic, "QXNP");
        EXPECT_EQ(h.length, c.header_len);
        // A header counts as enlarged exactly when it is 272 bytes long, as in the qm510 P-384
        // case.
        EXPECT_EQ(h.enlarged, c.header_len == 272);
        EXPECT_TRUE(h.flash_config_crc.ok());
        EXPECT_TRUE(h.clock_config_crc.ok());
        EXPECT_TRUE(h.header_crc.ok());
        EXPECT_TRUE(h.header_crc_ignored);
        EXPECT_FALSE(h.hash_ignored);
        EXPECT_EQ(h.signature_type, c.sign);
        EXPECT_EQ(h.aes_type, c.aes);
        EXPECT_EQ(h.xts, c.xts);
        EXPECT_EQ(h.image_offset, 0x1000u);
        // The 200 data bytes are padded to 208, and the reader's length matches what follows the
        // offset.
        EXPECT_EQ(h.image_length, r.out.size() - 0x1000);
        EXPECT_EQ(h.xip_address, 0u);
        ASSERT_EQ(h.image_hash.size(), c.hash_len);

        // The hash input: the IV block (if any) and the image data.
        Bytes data = slice(r.out, 0x1000, r.out.size());
        // The hash input is the 20-byte IV block followed by the data when an IV block exists, and
        // the data alone otherwise.
        Bytes hash_input = h.iv ? cat(h.iv->whole().of(r.out), data) : data;
        EXPECT_EQ(h.image_hash, c.hash_len == 48 ? sha384(hash_input) : sha256(hash_input));
        ASSERT_EQ(h.iv.has_value(), c.aes != 0);
        if (h.iv) {
            // With XTS the stored IV is kIv with its last four zero bytes moved to the front.
            EXPECT_EQ(copy(h.iv->iv.of(r.out)), c.xts ? (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) : kIv);
            EXPECT_TRUE(h.iv->crc.ok());
        }
        ASSERT_EQ(h.public_key.has_value(), c.sign != 0);
        if (c.sign) {
            EXPECT_EQ(h.public_key->coordinates.offset, c.key_at);
            EXPECT_EQ(copy(h.public_key->coordinates.of(r.out)), c.key->xy);
            EXPECT_TRUE(h.public_key->crc.ok());
            EXPECT_TRUE(h.signature->crc.ok());
            // The signature is verified over the same input as the hash.
            EXPECT_TRUE(verify(*c.key, hash_input, h.signature->signature.of(r.out), c.secp));
        }
        // Every key, signature and IV block ends at or before the image data.
        EXPECT_LE(h.blocks_end, h.image_offset);
    }
}
