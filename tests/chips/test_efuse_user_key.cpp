// add_user_key: the default key placement per chip, a key offset, the two
// updates, and the chips with no default placement.
#include "support/test_log.h"
#include "chips/efuse_test_support.h"

namespace {

using namespace efusetest;
using qm::EfuseSettings;

const Bytes kKey16 = seq(16, 0x21);
const Bytes kKey32 = seq(32, 0x21);

void add_user_key(const std::string& name, const EfuseSettings& s, const fs::path& dir, const Bytes& key,
                  std::optional<size_t> offset = std::nullopt) {
    qmtest::TestContext ctx;
    qm::add_user_key(ctx, chip(name), s, dir, key, offset);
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
        add_user_key(r.chip, settings(), dir.path(), r.key);
        const size_t size = map_size_of(r.chip);
        Bytes expected(size, 0);
        for (const Region& a : r.map) std::copy(a.bytes.begin(), a.bytes.end(), expected.begin() + a.at);
        Outputs out = read_outputs(dir.path(), size);
        EXPECT_EQ(diff(out.map, expected), "");
        // Placed as efuse data items: neither the key nor its lock bits are marked.
        EXPECT_EQ(out.mask, image(size == 512 ? 512 : 128, {{0, {0xFF}}}));
    }
}

TEST(UserKey, KeyOffsetPlacesOnlyTheKey) {
    for (const char* name : {"qm310", "qm420", "qm430", "qm510", "qm520", "qm530"}) {
        SCOPED_TRACE(name);
        qmtest::TempDir dir;
        add_user_key(name, settings(), dir.path(), kKey16, 0x60);
        EXPECT_EQ(diff(read_outputs(dir.path(), map_size_of(name)).map, image(map_size_of(name), {{96, kKey16}})), "");
    }
}

// Without an input file the second update starts from zero: the user's own
// --edata is gone, the options and the key remain; the mask keeps both marks.
TEST(UserKey, SecondUpdateReplacesFirstWithoutInputFile) {
    qmtest::TempDir dir;
    const auto s = settings([](EfuseSettings& s) {
        s.switches.edata = {{0x10, {0xAA}}};
        s.switches.debug_mode = qm::AccessMode::closed;
    });
    add_user_key("qm510", s, dir.path(), kKey16);
    Outputs out = read_outputs(dir.path(), 512);
    EXPECT_EQ(diff(out.map, image(512, {{0, {0x01}}, {3, {0xF0}}, {76, kKey16}, {124, {0x00, 0x00, 0x10, 0x40}}})), "");
}

// With an input file both updates rewrite it: the user's --edata and the key
// are both kept, and the key is OR-ed over what the file held.
TEST(UserKey, InputFileKeepsBothUpdatesAndOrsTheKey) {
    qmtest::TempDir dir;
    fs::create_directory(dir / "efuse");
    qmtest::write_bytes(dir / "efuse" / "in.bin", protect(image(128, {{92, {0x80, 0x80}}})));
    const auto s = settings([&](EfuseSettings& s) {
        s.data_file_in = dir / "efuse" / "in.bin";
        s.switches.edata = {{0x10, {0xAA}}};
    });
    add_user_key("qm420", s, dir.path(), kKey16);
    Bytes key = kKey16;
    key[0] |= 0x80;
    key[1] |= 0x80;
    Outputs out = read_outputs(dir / "efuse", 128, "in.bin");
    EXPECT_EQ(diff(out.map, image(128, {{16, {0xAA}}, {92, key}, {124, {0x00, 0x20, 0x80, 0x40}}})), "");
    EXPECT_FALSE(fs::exists(dir / "efusedata.bin"));
}

constexpr std::string_view kBuiltInProtectionLine =
    "Efuse protection key and IV: the built-in pair (anyone with this tool can open the file)";

// "Not yet supported" ends the run with status 1 (it used to report success);
// the files of the first update stay.
TEST(UserKey, NoDefaultPlacementStopsAfterFirstUpdate) {
    for (const char* name : {"qm520", "qm530"}) {
        SCOPED_TRACE(name);
        qmtest::TempDir dir;
        const auto opts = settings([](EfuseSettings& s) { s.switches.jtag_close = true; });
        const auto s = qmtest::run_step([&] { add_user_key(name, opts, dir.path(), kKey16); });
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.log, "Encrypt efuse data\n" + std::string(kBuiltInProtectionLine) + "\nNot yet supported\n" + name +
                             " has no default efuse place for a user key of 16 bytes: give its efuse offset with "
                             "--keyoffset.");
        EXPECT_EQ(diff(read_outputs(dir.path(), map_size_of(name)).map, image(map_size_of(name), {{3, {0x0C}}})), "");
    }
}

}  // namespace
