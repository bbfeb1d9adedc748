// --edata: the parser, items OR-merged into the map after every other setting
// and never into the mask, and --keyoffset read the way an item's start is.
#include "support/test_log.h"
#include "chips/efuse_test_support.h"
#include "libs/chips/efuse_map.h"

namespace {

using namespace efusetest;

// Each row gives the input map, one region before the update, then the --edata text and the
// regions expected afterwards; every other byte must still be zero.
TEST(Edata, MergesIntoMapOnly) {
    struct Row {
        const char* chip;
        const char* edata;
        Region before;
        std::vector<Region> after;
    };
    // Rows cover a 0x prefix, no prefix ("10" is read as hex, offset 16), an uppercase "0X",
    // mixed-case data, the last byte of a 512-byte map (0x1ff = 511), and spaces around each
    // field. Two items at one offset are OR-ed: 0x01 | 0x04 = 0x05. Because items are OR-ed,
    // "10,00" leaves the input's 0x80, while "0x10,01" makes it 0x81.
    const Row rows[] = {
        // rd_lock_key_slot_1, bit 28 of lock word 0.
        {"qm510", "0x7c,00000010", {0, {}}, {{127, {0x10}}}},
        {"qm310", "0x10,01", {16, {0x80}}, {{16, {0x81}}}},
        {"qm520", "10,00", {16, {0x80}}, {{16, {0x80}}}},
        {"qm530", "0x10,000102030405060708;0x20,01020304", {0, {}},
         {{16, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}}, {32, {0x01, 0x02, 0x03, 0x04}}}},
        {"qm420", "0X7F,aB", {0, {}}, {{127, {0xAB}}}},
        {"qm510", "1ff,FF", {0, {}}, {{511, {0xFF}}}},
        {"qm430", " 0x00 , 0102 ;0x00,04", {0, {}}, {{0, {0x05, 0x02}}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " " + r.edata);
        qmtest::TempDir dir;
        const size_t size = map_size_of(r.chip);
        // The input is written protected, so the update reads it as the prior map that the items
        // merge into.
        qmtest::write_bytes(dir / "in.bin", protect(image(size, {r.before})));
        update(r.chip, settings([&](qm::EfuseSettings& s) {
                   s.data_file_in = dir / "in.bin";
                   // Items are parsed against this chip's map size before the update runs.
                   s.switches.edata = qm::parse_edata(r.edata, size);
               }),
               dir.path());
        Bytes expected = image(size, {});
        for (const Region& a : r.after) std::copy(a.bytes.begin(), a.bytes.end(), expected.begin() + a.at);
        Outputs out = read_outputs(dir.path(), size, "in.bin");
        EXPECT_EQ(diff(out.map, expected), "");
        // The mask takes nothing from the items, only byte 0. It is 128 bytes on the earlier
        // family and 512 on the later family, qm520 included, even though qm520's map is 128
        // bytes.
        EXPECT_EQ(out.mask, image(size == 128 && std::string(r.chip) != "qm520" ? 128 : 512, {{0, {0xFF}}}));
    }
}

TEST(Edata, MalformedItemsAreRefused) {
    struct Row {
        size_t map_size;
        const char* edata;
        const char* expect;  // in the diagnostic; nullptr: the red error line
    };
    // An odd number of hex digits ("123", or the lone "0" of item 2) gives the generic red error,
    // not an item diagnostic. An offset too large for any integer is reported as reaching past the
    // end, the same as 0x7f with two bytes: 127 + 2 = 129 > 128.
    const Row rows[] = {
        {512, "0x10,123", nullptr},
        {128, "0x10,01;0x20,0", nullptr},
        {512, "0x10", "efuse data item 1 has no comma"},
        {512, "0x10,00;", "efuse data item 2 is empty"},
        {512, ";0x10,00", "efuse data item 1 is empty"},
        {128, "0x10,zz", "efuse data item 1: the data is not hexadecimal"},
        {128, "0x10,", "efuse data item 1: no data bytes"},
        {128, "0x,00", "efuse data item 1: the start offset is not a hexadecimal number"},
        {128, "-1,00", "start offset"},
        {128, "0x10,00;1g,00", "efuse data item 2: the start offset"},
        {128, "0x7f,0000", "efuse data item 1: 2 bytes from offset 0x7f reach past the end of the 128-byte efuse map"},
        {128, "0x80,00", "reach past the end"},
        {512, "0x200,00", "reach past the end of the 512-byte"},
        {512, "0xffffffffffffffffffffffff,00", "reach past the end"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.edata);
        // Every string here must end the step with status 1.
        const auto s = qmtest::run_step([&] { qm::parse_edata(r.edata, r.map_size); });
        EXPECT_EQ(s.status, 1);
        if (r.expect) {
            EXPECT_NE(s.diagnostic.find(r.expect), std::string::npos) << s.diagnostic;
        } else {
            // The escapes are ANSI colour codes: 31 turns the text red and 39 restores the default
            // foreground.
            EXPECT_EQ(s.log, "\x1b[31m[Error] The edata hex_str not correct hexadecimal string\x1b[39m");
        }
    }
}

// The item ends inside the map exactly at its last byte.
TEST(Edata, ItemMayEndAtTheLastByte) {
    // 0x7e is 126, so two bytes end at 128, exactly the map size, and the item is accepted. The
    // items stay in the order given, not sorted by offset.
    const auto items = qm::parse_edata("0x7e,0102;0,ff", 128);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].start, 126u);
    EXPECT_EQ(items[0].bytes, Bytes({0x01, 0x02}));
    EXPECT_EQ(items[1].start, 0u);
}

TEST(KeyOffset, ReadAsAnItemStart) {
    // The key offset is read the way an item's start is: with or without 0x, in either case, with
    // spaces trimmed, and checked against the key's length and the map size.
    EXPECT_EQ(qm::parse_key_offset("0x60", 16, 128), 0x60u);
    EXPECT_EQ(qm::parse_key_offset(" 60 ", 16, 128), 0x60u);
    EXPECT_EQ(qm::parse_key_offset("0X70", 16, 128), 0x70u);
    struct Row {
        const char* text;
        size_t key_len;
        const char* expect;
    } rows[] = {
        {"0x78", 16, "efuse data item 1: 16 bytes from offset 0x78 reach past the end of the 128-byte efuse map"},
        {"1e0", 32, "efuse data item 1: 32 bytes from offset 0x1e0 reach past the end of the 128-byte efuse map"},
        {"0xg0", 16, "efuse data item 1: the start offset is not a hexadecimal number"},
        {"0x", 16, "efuse data item 1: the start offset is not a hexadecimal number"},
    };
    // The errors reuse the edata wording as item 1. 0x78 is 120, and 120 + 16 = 136 > 128; 0x1e0
    // is 480, already past a 128-byte map before its 32 bytes are added.
    for (const Row& r : rows) {
        const auto s = qmtest::run_step([&] { qm::parse_key_offset(r.text, r.key_len, 128); });
        EXPECT_EQ(s.status, 1) << r.text;
        EXPECT_EQ(s.diagnostic, r.expect);
    }
}

TEST(Edata, OrMergeStaysInsideTheMap) {
    qmtest::TestContext ctx;
    // A 3-byte map keeps every edge close to hand.
    qm::EfuseUpdate upd{ctx, chip("qm310"), Bytes{0x80, 0x0F, 0x33}, {}, 0, 0, {}, {}};
    // Each byte is OR-ed: 0x80 | 0x01 = 0x81 and 0x0F | 0xF0 = 0xFF; byte 2 is untouched.
    upd.or_map_bytes(0, Bytes{0x01, 0xF0});
    EXPECT_EQ(upd.map, Bytes({0x81, 0xFF, 0x33}));
    // Two bytes from offset 2 would end at 4, past the 3-byte map, so the whole merge is refused
    // and byte 2 is not written either.
    EXPECT_EQ(qmtest::run_step([&] { upd.or_map_bytes(2, Bytes{0x01, 0x02}); }).status, 1);
    // A start past the end is refused even with no bytes to write.
    EXPECT_EQ(qmtest::run_step([&] { upd.or_map_bytes(4, Bytes{}); }).status, 1);
    // The refused merges leave the map as the first merge left it.
    EXPECT_EQ(upd.map, Bytes({0x81, 0xFF, 0x33}));
}

}  // namespace
