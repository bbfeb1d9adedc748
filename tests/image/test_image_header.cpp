// Boot header field operations over every chip's geometry.
#include "image_test_fixtures.h"

using namespace imgtest;

namespace {

struct GeometryCase {
    std::string chip;
    size_t header_len, clock_end, flags_at, hash_cfg_at, offset_at;
};

const std::vector<GeometryCase> kGeometry = {
    {"qm310", 176, 112, 116, 118, 128}, {"qm420", 176, 112, 116, 118, 128}, {"qm430", 240, 112, 116, 118, 128},
    {"qm510", 256, 116, 120, 122, 124}, {"qm520", 256, 116, 120, 122, 124}, {"qm530", 256, 116, 120, 122, 124},
};

}  // namespace

TEST(ImageHeader, CrcRefreshesCoverTheirRangesOnEveryChip) {
    for (const auto& c : kGeometry) {
        SCOPED_TRACE(c.chip);
        const auto& m = mod(c.chip);
        Bytes img = pattern(c.header_len + 64, 7);
        Bytes before = img;
        testing::internal::CaptureStdout();
        qm::firmware_post_proc_update_flash_crc(m, img);
        qm::firmware_post_proc_update_clock_crc(m, img);
        qm::firmware_post_proc_update_bootheader_crc(m, img, false);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(u32(img, 96), crc(before, 12, 96));
        EXPECT_EQ(u32(img, c.clock_end), crc(before, 104, c.clock_end));
        expect_header_crc(img, c.header_len);
        // Nothing else moves: the three CRCs are the only changes.
        for (size_t i = 0; i < img.size(); ++i) {
            bool crc_byte = (i >= 96 && i < 100) || (i >= c.clock_end && i < c.clock_end + 4) ||
                            (i >= c.header_len - 4 && i < c.header_len);
            if (!crc_byte) {
                ASSERT_EQ(img[i], before[i]) << "byte " << i;
            }
        }
        // The log shows the CRC bytes in stored order.
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", img[96], img[97], img[98], img[99]);
        EXPECT_NE(log.find(std::string("Flash config crc: b'") + hex + "'"), std::string::npos) << log;
    }
}

TEST(ImageHeader, HashIgnoreAndImageOffsetFields) {
    for (const auto& c : kGeometry) {
        SCOPED_TRACE(c.chip);
        const auto& m = mod(c.chip);
        Bytes img(c.header_len, 0);
        set_u32(img, c.offset_at, 0x2000);
        img[c.hash_cfg_at] = 0x03;  // header CRC ignore and hash ignore
        EXPECT_EQ(qm::firmware_post_proc_get_image_offset(m, img), 0x2000u);
        EXPECT_EQ(qm::firmware_post_proc_get_hash_ignore(m, img), 1);
        qm::firmware_post_proc_enable_hash_cfg(m, img);
        EXPECT_EQ(img[c.hash_cfg_at], 0x01) << "the header CRC ignore bit stays";
        EXPECT_EQ(qm::firmware_post_proc_get_hash_ignore(m, img), 0);
    }
}

TEST(ImageHeader, EnlargedQm510HeaderCrcCovers268Bytes) {
    Bytes img = pattern(300, 3);
    testing::internal::CaptureStdout();
    qm::firmware_post_proc_update_bootheader_crc(mod("qm510"), img, true);
    testing::internal::GetCapturedStdout();
    expect_header_crc(img, 272);
}
