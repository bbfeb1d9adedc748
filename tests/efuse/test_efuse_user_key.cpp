// add_user_key: the default key placement per chip, --keyoffset, the two
// updates, and the chips with no default placement.
#include "test_efuse_support.h"

namespace {

using namespace efusetest;
using qm::Options;

const Bytes kKey16 = seq(16, 0x21);
const Bytes kKey32 = seq(32, 0x21);

Options user_key_options(const fs::path& dir, const Bytes& key) {
    Options opts;
    opts.datafile = (dir / "user.bin").string();
    opts.key = qm::bytes_to_hex(key);
    return opts;
}

TEST(UserKey, DefaultPlacementPerChip) {
    struct Row {
        const char* chip;
        Bytes key;
        std::vector<Region> map;
    };
    const Row rows[] = {
        {"qm510", kKey16, {{0, {0x01}}, {76, kKey16}, {124, {0x00, 0x00, 0x10, 0x40}}}},
        {"qm510", kKey32, {{0, {0x03}}, {128, kKey32}, {252, {0x00, 0x80, 0x01, 0x06}}}},
        {"qm310", kKey16, {{0, {0x01}}, {76, kKey16}, {124, {0x00, 0x20, 0x80, 0x40}}}},
        {"qm310", kKey32, {{0, {0x01}}, {76, kKey32}, {124, {0x00, 0x20, 0x80, 0x40}}}},
        {"qm420", kKey16, {{92, kKey16}, {124, {0x00, 0x20, 0x80, 0x40}}}},
        {"qm430", kKey16, {{92, kKey16}, {124, {0x00, 0x20, 0x80, 0x40}}}},
        // A key of another length has no default place on qm510.
        {"qm510", seq(24, 0x21), {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " key of " + std::to_string(r.key.size()));
        qmtest::TempDir dir;
        qm::add_user_key(r.chip, user_key_options(dir.path(), r.key));
        const size_t size = map_size_of(r.chip);
        Bytes expected(size, 0);
        for (const Region& a : r.map) std::copy(a.bytes.begin(), a.bytes.end(), expected.begin() + a.at);
        Outputs out = read_outputs(dir.path(), size);
        EXPECT_EQ(diff(out.map, expected), "");
        // Placed through --edata: neither the key nor its lock bits are marked.
        EXPECT_EQ(out.mask, image(size == 512 ? 512 : 128, {{0, {0xFF}}}));
    }
}

TEST(UserKey, KeyOffsetPlacesOnlyTheKey) {
    for (const char* chip : {"qm310", "qm420", "qm430", "qm510", "qm520", "qm530"}) {
        for (const char* offset : {"0x60", "60"}) {
            SCOPED_TRACE(std::string(chip) + " " + offset);
            qmtest::TempDir dir;
            Options opts = user_key_options(dir.path(), kKey16);
            opts.keyoffset = offset;
            qm::add_user_key(chip, opts);
            EXPECT_EQ(diff(read_outputs(dir.path(), map_size_of(chip)).map, image(map_size_of(chip), {{96, kKey16}})),
                      "");
        }
    }
}

TEST(UserKey, KeyOffsetOutsideMapStops) {
    qmtest::TempDir dir;
    Options opts = user_key_options(dir.path(), kKey16);
    opts.keyoffset = "0x78";
    Stopped s = stopped([&] { qm::add_user_key("qm310", opts); });
    EXPECT_EQ(s.status, 1);
    // The key is not repeated in the diagnostic.
    EXPECT_NE(s.diagnostic.find("reach past the end"), std::string::npos) << s.diagnostic;
    EXPECT_EQ(s.diagnostic.find(*opts.key), std::string::npos) << s.diagnostic;
}

// Without an input file the second update starts from zero: the user's own
// --edata is gone, the options and the key remain; the mask keeps both marks.
TEST(UserKey, SecondUpdateReplacesFirstWithoutInputFile) {
    qmtest::TempDir dir;
    Options opts = user_key_options(dir.path(), kKey16);
    opts.edata = "0x10,aa";
    opts.edbg_mode = "close";
    qm::add_user_key("qm510", opts);
    Outputs out = read_outputs(dir.path(), 512);
    EXPECT_EQ(diff(out.map, image(512, {{0, {0x01}}, {3, {0xF0}}, {76, kKey16}, {124, {0x00, 0x00, 0x10, 0x40}}})), "");
}

// With an input file both updates rewrite it: the user's --edata and the key
// are both kept, and the key is OR-ed over what the file held.
TEST(UserKey, InputFileKeepsBothUpdatesAndOrsTheKey) {
    qmtest::TempDir dir;
    fs::create_directory(dir / "efuse");
    qmtest::write_bytes(dir / "efuse" / "in.bin", protect(image(128, {{92, {0x80, 0x80}}})));
    Options opts = user_key_options(dir.path(), kKey16);
    opts.edatafile_in = (dir / "efuse" / "in.bin").string();
    opts.edata = "0x10,aa";
    qm::add_user_key("qm420", opts);
    Bytes key = kKey16;
    key[0] |= 0x80;
    key[1] |= 0x80;
    Outputs out = read_outputs(dir / "efuse", 128, "in.bin");
    EXPECT_EQ(diff(out.map, image(128, {{16, {0xAA}}, {92, key}, {124, {0x00, 0x20, 0x80, 0x40}}})), "");
    EXPECT_FALSE(fs::exists(dir / "efusedata.bin"));
}

// "Not yet supported" ends the run with status 1 (it used to report success);
// the files of the first update stay.
TEST(UserKey, NoDefaultPlacementStopsAfterFirstUpdate) {
    for (const char* chip : {"qm520", "qm530"}) {
        SCOPED_TRACE(chip);
        qmtest::TempDir dir;
        Options opts = user_key_options(dir.path(), kKey16);
        opts.ejtag_close = "true";
        Stopped s = stopped([&] { qm::add_user_key(chip, opts); });
        EXPECT_EQ(s.status, 1);
        EXPECT_TRUE(qmtest::has_line(s.log, "Not yet supported")) << s.log;
        EXPECT_EQ(diff(read_outputs(dir.path(), map_size_of(chip)).map, image(map_size_of(chip), {{3, {0x0C}}})), "");
    }
}

TEST(UserKey, MissingKeyStopsBeforeWriting) {
    qmtest::TempDir dir;
    Options opts;
    opts.datafile = (dir / "user.bin").string();
    EXPECT_EQ(stopped([&] { qm::add_user_key("qm510", opts); }).status, 1);
    EXPECT_TRUE(dir_is_empty(dir.path()));
}

}  // namespace
