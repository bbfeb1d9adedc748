// The pipeline without keys: padding, CRCs, flash and RAM images, image length
// and hash, hash ignore, appended header data, efuse hand-off, errors, saving.
#include "chips/image_pipeline_fixture.h"

using namespace imgtest;

// Checks a keyless flash image on each chip: padding, the three CRCs, the length, the hash, the
// efuse call and that the output is stable.
TEST(ImagePipeline, PlainFlashImageOnEveryChip) {
    for (const auto& chip : kAllChips) {
        SCOPED_TRACE(chip);
        const auto& g = geom(chip);
        Bytes in = flash_image(g, 0x1000, 1000);  // 1000 data bytes: padded by 8
        Outcome r = process(chip, {}, in);
        ASSERT_EQ(r.status, 0) << r.log;
        // 1000 data bytes round up to 1008, the next multiple of 16, so 8 zero bytes are added at
        // the end.
        ASSERT_EQ(r.out.size(), in.size() + 8);
        EXPECT_EQ(slice(r.out, in.size(), r.out.size()), Bytes(8, 0));
        // The word at 96 holds the CRC of bytes 12 up to 96.
        EXPECT_EQ(u32(r.out, 96), crc(in, 12, 96));
        // The clock configuration CRC covers bytes 104 up to clock_cfg_end and is stored right
        // there.
        EXPECT_EQ(u32(r.out, g.clock_cfg_end), crc(in, 104, g.clock_cfg_end));
        EXPECT_EQ(u32(r.out, g.image_length_at), 1008u);
        EXPECT_EQ(slice(r.out, g.hash_at, g.hash_at + 32), sha256(slice(r.out, 0x1000, r.out.size())));
        // Bit 1 of the hash configuration stays clear, so the hash is computed.
        EXPECT_EQ(r.out[g.hash_cfg_at] & 2, 0);
        expect_header_crc(r.out, g.header_len);
        // The boot area behind the header and the image data are unchanged.
        EXPECT_EQ(slice(r.out, g.header_len, r.out.size() - 8), slice(in, g.header_len, in.size()));
        ASSERT_EQ(r.calls.size(), 1u);
        const auto& c = r.calls[0];
        EXPECT_FALSE(c.appkey);
        // With no keys the efuse call still runs, with the "out" configuration and sign, encrypt
        // type, hash and keys all empty.
        EXPECT_EQ(c.cfg, std::optional<std::string>("out"));
        EXPECT_EQ(c.sign, 0);
        EXPECT_FALSE(c.pk_hash);
        EXPECT_EQ(c.encrypt_type, 0);
        EXPECT_FALSE(c.flash_key || c.ram_key);
        EXPECT_NE(r.log.find("Flash Image"), std::string::npos);
        EXPECT_NE(r.log.find("Image offset: 0x1000"), std::string::npos);
        // A second run gives the same bytes.
        EXPECT_EQ(process(chip, {}, r.out).out, r.out);
    }
}

// Bit 1 of the hash configuration set: the hash field is left as it was while the length and
// header CRC are still refreshed.
TEST(ImagePipeline, HashIgnoreKeepsTheHashFieldWithoutAPrivateKey) {
    for (const std::string chip : {"qm420", "qm510"}) {
        SCOPED_TRACE(chip);
        const auto& g = geom(chip);
        Bytes in = flash_image(g, 0x1000, 64);
        in[g.hash_cfg_at] = 0x02;
        Outcome r = process(chip, {}, in);
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(slice(r.out, g.hash_at, g.hash_at + 32), slice(in, g.hash_at, g.hash_at + 32));
        EXPECT_EQ(r.out[g.hash_cfg_at], 0x02);
        // 64 is already a multiple of 16, so no padding shows in the length.
        EXPECT_EQ(u32(r.out, g.image_length_at), 64u);
        expect_header_crc(r.out, g.header_len);
        EXPECT_NE(r.log.find("Image hash ignore, not calculate"), std::string::npos);
    }
}

// The load address decides both the header xip address and the segment load address; on qm510
// 0x20010000 gives xip 0x22010000, while 0x23010000 gives xip 0x23010000 and segment load
// 0x21010000.
TEST(ImagePipeline, RamImageOnEveryChip) {
    struct Case {
        std::string chip;
        uint32_t load, header_xip, seg_load;
    };
    const std::vector<Case> cases = {
        {"qm310", 0x22010000, 0x22010000, 0x22010000}, {"qm420", 0x22010000, 0x22010000, 0x22010000},
        {"qm430", 0x22010000, 0x22010000, 0x22010000}, {"qm510", 0x20010000, 0x22010000, 0x20010000},
        {"qm510", 0x23010000, 0x23010000, 0x21010000}, {"qm520", 0x61000000, 0x61000000, 0x61000000},
        {"qm530", 0x62008000, 0x62008000, 0x62008000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip + " load address " + std::to_string(c.load));
        const auto& g = geom(c.chip);
        const size_t hl = g.header_len;
        Bytes in = ram_image(g, c.load, 96);
        Outcome r = process(c.chip, {}, in);
        ASSERT_EQ(r.status, 0) << r.log;
        // A RAM image is not padded.
        ASSERT_EQ(r.out.size(), in.size());
        EXPECT_NE(r.log.find("RAM Image"), std::string::npos);
        EXPECT_EQ(u32(r.out, 8), 0u);
        EXPECT_EQ(u32(r.out, 100), 0u);
        EXPECT_EQ(u32(r.out, 96), crc(in, 12, 96)) << "configuration CRCs do not cover the magics";
        EXPECT_EQ(u32(r.out, g.xip_at), c.header_xip);
        // The segment header is the load address, the data length, the data CRC and a CRC over its
        // own first 12 bytes.
        EXPECT_EQ(u32(r.out, hl), c.seg_load);
        EXPECT_EQ(u32(r.out, hl + 4), 96u);
        EXPECT_EQ(u32(r.out, hl + 8), crc(in, hl + 16, in.size()));
        EXPECT_EQ(u32(r.out, hl + 12), crc(r.out, hl, hl + 12));
        EXPECT_EQ(slice(r.out, hl + 16, r.out.size()), slice(in, hl + 16, in.size()));
        // A RAM image records a length of 1, not its byte count.
        EXPECT_EQ(u32(r.out, g.image_length_at), 1u);
        EXPECT_EQ(slice(r.out, g.hash_at, g.hash_at + 32), sha256(slice(r.out, hl, r.out.size())));
        expect_header_crc(r.out, hl);
    }
}

TEST(ImagePipeline, ProcessedRamImageIsRecognisedAgain) {
    // qm510 knows it by xip_addr; qm520 only by load address 0x61000000.
    for (auto [chip, load] : std::vector<std::pair<std::string, uint32_t>>{{"qm510", 0x20010000},
                                                                           {"qm310", 0x22010000},
                                                                           {"qm520", 0x61000000}}) {
        SCOPED_TRACE(chip);
        Outcome first = process(chip, {}, ram_image(geom(chip), load, 64));
        ASSERT_EQ(first.status, 0);
        Outcome second = process(chip, {}, first.out);
        EXPECT_EQ(second.out, first.out);
    }
    // qm530 at 0x62000000 is not taken as a RAM image on the second run.
    Outcome first = process("qm530", {}, ram_image(geom("qm530"), 0x62000000, 64));
    Outcome second = process("qm530", {}, first.out);
    EXPECT_NE(second.log.find("Flash Image"), std::string::npos) << "another load address reads as a flash image";
}

TEST(ImagePipeline, RamImageWithoutValidSegmentHeaderIsRefused) {
    for (const std::string chip : {"qm510", "qm310", "qm430"}) {
        SCOPED_TRACE(chip);
        const auto& g = geom(chip);
        Bytes in = flash_image(g, 0x1000, 64);
        set_u32(in, g.xip_at, 0x22010000);  // neither 0 nor the flash base, no segment header behind
        Outcome r = process(chip, {}, in);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.log.find("[Error] This image may has already been processed(wrong segheader crc32 found)"),
                  std::string::npos);
        EXPECT_TRUE(r.calls.empty());
    }
}

// Appended header data is placed so that it ends at the image offset; 3584 bytes is the most that
// is accepted and 3585 fails.
TEST(ImagePipeline, AppendedHeaderDataEndAtTheImageOffset) {
    const auto& g = geom("qm510");
    Bytes in = flash_image(g, 0x1000, 64);
    for (size_t len : {16u, 3584u, 3585u}) {
        SCOPED_TRACE(len);
        Bytes hd = pattern(len, 9);
        qm::ImageSettings s;
        s.header_append = hd;
        Outcome r = process("qm510", s, in);
        EXPECT_NE(r.log.find("Append bootheader data"), std::string::npos);
        if (len <= 3584) {
            ASSERT_EQ(r.status, 0) << r.log;
            EXPECT_EQ(slice(r.out, 0x1000 - len, 0x1000), hd);
            // The boot area between the header and the appended data is left as it was.
            EXPECT_EQ(slice(r.out, 256, 0x1000 - len), slice(in, 256, 0x1000 - len));
            expect_header_crc(r.out, 256);
        } else {
            // The message stays; an image without the data it was to carry fails the build.
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.log.find("Data is too long, not appended3585"), std::string::npos);
        }
    }
    // A RAM image has no free boot area for the data either.
    Bytes ram = ram_image(g, 0x20010000, 0x2000);
    set_u32(ram, g.image_offset_at, 0x1000);
    qm::ImageSettings s;
    s.header_append = pattern(32, 4);
    Outcome r = process("qm510", s, ram);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.log.find("Data is too long, not appended32"), std::string::npos);
}

// A header shorter than its length, an image offset inside the header and an offset past the end
// of a 0x1040-byte file must all fail and name the file first.
TEST(ImagePipeline, MalformedImagesEndTheRunWithStatus1) {
    const auto& g = geom("qm520");
    Bytes short_header(100, 0);
    Bytes offset_inside_header = flash_image(g, 0x1000, 64);
    set_u32(offset_inside_header, g.image_offset_at, 0x80);
    Bytes offset_beyond_end = flash_image(g, 0x1000, 64);
    set_u32(offset_beyond_end, g.image_offset_at, 0x2000);
    for (const Bytes* in : {&short_header, &offset_inside_header, &offset_beyond_end}) {
        Outcome r = process("qm520", {}, *in, "dir/bad.bin");
        EXPECT_EQ(r.status, 1);
        // rfind at position 0 returns 0 only when the diagnostic starts with the path.
        EXPECT_EQ(r.diagnostic.rfind("dir/bad.bin: ", 0), 0u) << "names the image: " << r.diagnostic;
        EXPECT_TRUE(r.calls.empty()) << "nothing handed on";
    }
}

TEST(ImagePipeline, ImageOffsetTooSmallForTheBlocks) {
    // qm420: header 176 + public key and signature blocks 140 = 316 > 0x100.
    qm::ImageSettings s;
    s.signing.private_key = private_key(p256());
    Bytes in = flash_image(geom("qm420"), 0x100, 64);
    Outcome r = process("qm420", s, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.calls.empty());
    // Moving the offset to exactly 316 and keeping 64 data bytes behind it lets the same settings
    // pass.
    set_u32(in, geom("qm420").image_offset_at, 316);
    in.resize(316 + 64);
    EXPECT_EQ(process("qm420", s, in).status, 0) << "blocks ending exactly at the offset fit";
}

// The suffix goes before the last extension, at the end when there is none, and after a
// leading-dot name; qm310 and settings without append_pk_hash keep the path.
TEST(ImagePipeline, SavePathWithPublicKeyHash) {
    qm::ImageSettings s;
    s.signing.append_pk_hash = true;
    struct Case {
        std::string chip, in, out;
    };
    for (const auto& c : std::vector<Case>{{"qm510", "dir/app.bin", "dir/app_with_pk_hash.bin"},
                                           {"qm520", "app", "app_with_pk_hash"},
                                           {"qm530", "d/.hidden", "d/.hidden_with_pk_hash"},
                                           {"qm530", "d/a.b.c", "d/a.b_with_pk_hash.c"},
                                           {"qm310", "dir/app.bin", "dir/app.bin"}})
        EXPECT_EQ(qm::output_path_for(qm::chip_named(c.chip), s, c.in), c.out) << c.in;
    EXPECT_EQ(qm::output_path_for(qm::chip_named("qm510"), {}, "dir/app.bin"), "dir/app.bin");
}
