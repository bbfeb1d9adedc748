// Chip names, aliases, OTA texts and the boot header places of the catalogue.
#include <gtest/gtest.h>

#include "libs/core/chip_catalogue.h"
#include "libs/core/error.h"

using namespace qm;

TEST(ChipCatalogue, NamesInOrderAndAliases) {
    // Aliases resolve to the first name of their group, such as qm314 to qm310 and qm518 to qm510,
    // while qm520 and qm530 stand alone.
    EXPECT_EQ(get_chip_name(), (std::vector<std::string>{"qm310", "qm314", "qm420", "qm424", "qm426", "qm430",
                                                         "qm434", "qm510", "qm518", "qm520", "qm530"}));
    const std::pair<const char*, const char*> cases[] = {
        {"qm310", "qm310"}, {"qm314", "qm310"}, {"qm420", "qm420"}, {"qm424", "qm420"},
        {"qm426", "qm420"}, {"qm430", "qm430"}, {"qm434", "qm430"}, {"qm510", "qm510"},
        {"qm518", "qm510"}, {"qm520", "qm520"}, {"qm530", "qm530"}};
    for (auto [name, main_chip] : cases) EXPECT_EQ(get_nicky_name(name), main_chip) << name;
    EXPECT_FALSE(is_later_family("qm430"));
    EXPECT_TRUE(is_later_family("qm510"));
}

TEST(ChipCatalogue, OtaTexts) {
    Bytes h = get_ota_header_name(), v = get_ota_hw_version_name();
    // The texts come back as raw bytes with no terminator, 16 and 15 bytes long.
    EXPECT_EQ(std::string(h.begin(), h.end()), "QM31X_OTA_Ver1.0");
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(std::string(v.begin(), v.end()), "NOV_Module_v1.1");
    EXPECT_EQ(v.size(), 15u);
}

TEST(ChipCatalogue, HeaderGeometry) {
    struct Row {
        const char* chip;
        size_t len;
        std::array<size_t, 3> info;
    };
    const Row rows[] = {{"qm310", 176, {128, 120, 132}}, {"qm420", 176, {128, 120, 132}},
                        {"qm430", 240, {128, 120, 132}}, {"qm510", 256, {124, 132, 136}},
                        {"qm520", 256, {124, 132, 136}}, {"qm530", 256, {124, 132, 136}}};
    for (const auto& r : rows) {
        EXPECT_EQ(get_bootheader_len(r.chip), r.len) << r.chip;
        EXPECT_EQ(get_bootheader_info(r.chip), r.info) << r.chip;
    }
    // Only main chip names have a length: the alias qm518 gives 0 just like an unknown name.
    EXPECT_EQ(get_bootheader_len("qm518"), 0u);
    EXPECT_EQ(get_bootheader_len("nope"), 0u);
}

TEST(ChipCatalogue, FlagsComeFromTheFamilyByte) {
    Bytes h(256, 0);
    // The low two bits of the flag byte give the first value and the next two the second: 0x0D is
    // 1101 in binary, so qm510 gets (1, 3). qm310 does not take its flags from byte 120, so it
    // sees (0, 0).
    h[120] = 0x0D;
    EXPECT_EQ(get_bootheader_secure_boot_flag("qm510", h), std::make_pair(1, 3));
    EXPECT_EQ(get_bootheader_secure_boot_flag("qm310", h), std::make_pair(0, 0));
    // 0x06 is 0110 in binary: low bits 2, next bits 1.
    h[116] = 0x06;
    EXPECT_EQ(get_bootheader_secure_boot_flag("qm420", h), std::make_pair(2, 1));

    // qm530 reads the CRC-ignore flag from byte 122 only; the earlier family from byte 118.
    Bytes c(256, 0);
    c[118] = 0x01;
    EXPECT_FALSE(get_bootheader_crc_ignore("qm530", c));
    EXPECT_TRUE(get_bootheader_crc_ignore("qm430", c));
    c[122] = 0x01;
    // 0xFE leaves bit 0 clear, so byte 118 now reads as unset for the earlier family.
    c[118] = 0xFE;
    EXPECT_TRUE(get_bootheader_crc_ignore("qm530", c));
    EXPECT_FALSE(get_bootheader_crc_ignore("qm310", c));
}

TEST(ChipCatalogue, ShortHeaderIsAnErrorNotARead) {
    // Byte 120 lies past a 100-byte header, and byte 118 just past a 118-byte one.
    EXPECT_THROW(get_bootheader_secure_boot_flag("qm510", Bytes(100, 0)), Error);
    EXPECT_THROW(get_bootheader_crc_ignore("qm310", Bytes(118, 0)), Error);
}

TEST(ChipCatalogue, AesIvFollowsHeaderAndSignBlock) {
    Bytes img(400);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i);
    auto slice = [&](size_t from, size_t n) { return Bytes(img.begin() + from, img.begin() + from + n); };

    // With sign 1 the 20-byte IV starts 140 bytes after the 176-byte header, at 316. With sign 0
    // it starts at 176 itself, and with encrypt 0 there is none.
    img[116] = 0x05;  // sign 1, encrypt 1
    EXPECT_EQ(get_aes_iv("qm420", img), slice(316, 20));
    img[116] = 0x08;  // sign 0, encrypt 2
    EXPECT_EQ(get_aes_iv("qm420", img), slice(176, 20));
    img[116] = 0x03;  // signed, not encrypted
    EXPECT_TRUE(get_aes_iv("qm420", img).empty());

    img[120] = 0x0F;  // qm510: sign 3, encrypt 3
    // qm510 with sign 3 puts the IV at 396 of 400 bytes, so only 4 bytes come back, and a 256-byte
    // image gives none.
    EXPECT_EQ(get_aes_iv("qm510", img), slice(396, 4));  // image ends early
    Bytes just_header(img.begin(), img.begin() + 256);
    EXPECT_TRUE(get_aes_iv("qm510", just_header).empty());
}
