// --edata: items OR-merged into the map after every other setting, never into
// the mask, and the malformed items that stop the run before anything is written.
#include "libs/chips/efuse_map.h"
#include "test_efuse_support.h"

namespace {

using namespace efusetest;
using qm::Options;

// Each row writes a protected input map holding `before`, merges `edata` into it and expects
// exactly the `after` bytes. Offsets are read as hex with or without 0x, so "10" is 16 and "1ff"
// is 511. Spaces around tokens are accepted. The merge is an OR: qm310 gives 0x80|0x01 = 0x81 at
// 16, and qm520 ORs in 0x00, which leaves 0x80. Two items at one offset combine, so qm430 gets
// 0x01|0x04 = 0x05.
TEST(Edata, MergesIntoMapOnly) {
    struct Row {
        const char* chip;
        const char* edata;
        Region before;
        std::vector<Region> after;
    };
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
        qmtest::write_bytes(dir / "in.bin", protect(image(size, {r.before})));
        Options opts;
        opts.edatafile_in = (dir / "in.bin").string();
        opts.edata = r.edata;
        update(r.chip, opts, dir.path());
        // The expected map starts from a zeroed image, so any byte the edata did not name must
        // stay zero.
        Bytes expected = image(size, {});
        for (const Region& a : r.after) std::copy(a.bytes.begin(), a.bytes.end(), expected.begin() + a.at);
        Outputs out = read_outputs(dir.path(), size, "in.bin");
        EXPECT_EQ(diff(out.map, expected), "");
        // The mask is byte 0 marked and nothing from edata. It is 128 bytes for the 128-byte maps
        // except qm520, whose mask is 512 bytes while its map is 128.
        EXPECT_EQ(out.mask, image(size == 128 && std::string(r.chip) != "qm520" ? 128 : 512, {{0, {0xFF}}}));
    }
}

// Every row must end with status 1 and an empty output directory. In the second row the first item
// is valid but the odd-length second item still stops the run, so nothing is written before all
// items are checked. End-of-map example: qm310 "0x7f,0000" is offset 127 plus 2 bytes = 129, which
// is past 128. The 24-digit offset must be refused rather than wrapped.
TEST(Edata, MalformedItemsStopBeforeWriting) {
    struct Row {
        const char* chip;
        const char* edata;
        const char* expect;  // in the diagnostic; nullptr: the red error line
    };
    const Row rows[] = {
        {"qm510", "0x10,123", nullptr},
        {"qm310", "0x10,01;0x20,0", nullptr},
        {"qm510", "0x10", "no comma"},
        {"qm510", "0x10,00;", "item 2 is empty"},
        {"qm510", ";0x10,00", "item 1 is empty"},
        {"qm520", "0x10,zz", "not hexadecimal"},
        {"qm520", "0x10,", "no data bytes"},
        {"qm520", "0x,00", "start offset"},
        {"qm520", "-1,00", "start offset"},
        {"qm520", "1g,00", "start offset"},
        {"qm310", "0x7f,0000", "reach past the end of the 128-byte efuse map"},
        {"qm520", "0x80,00", "reach past the end"},
        {"qm510", "0x200,00", "reach past the end of the 512-byte"},
        {"qm530", "0xffffffffffffffffffffffff,00", "reach past the end"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " " + r.edata);
        qmtest::TempDir dir;
        Options opts;
        opts.edata = r.edata;
        // `stopped` runs the update and collects its exit status, diagnostic text and log.
        Stopped s = stopped([&] { update(r.chip, opts, dir.path()); });
        EXPECT_EQ(s.status, 1);
        if (r.expect) {
            EXPECT_NE(s.diagnostic.find(r.expect), std::string::npos) << s.diagnostic;
        } else {
            EXPECT_NE(s.log.find("[Error] The edata hex_str not correct hexadecimal string"), std::string::npos)
                << s.log;
        }
        EXPECT_TRUE(dir_is_empty(dir.path()));
    }
}

TEST(Edata, EmptyValueActsAsAbsent) {
    qmtest::TempDir dir;
    Options opts;
    // An empty string is treated like an unset option: the map stays all zero.
    opts.edata = "";
    update("qm510", opts, dir.path());
    EXPECT_EQ(read_outputs(dir.path(), 512).map, Bytes(512, 0));
}

TEST(Edata, BytearrayDataMerge) {
    // With 2 as the third argument, the two data bytes are ORed into the first two base bytes
    // (0x80|0x01 = 0x81, 0x0F|0xF0 = 0xFF) and the third base byte is kept. A base shorter than
    // that stops the run with status 1.
    EXPECT_EQ(qm::bytearray_data_merge({0x80, 0x0F, 0x33}, Bytes{0x01, 0xF0}, 2), Bytes({0x81, 0xFF, 0x33}));
    EXPECT_EQ(stopped([] { qm::bytearray_data_merge({0x80}, Bytes{0x01, 0x02}, 2); }).status, 1);
}

}  // namespace
