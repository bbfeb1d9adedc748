// Application key fields (--appkeys) of the later family, written over the
// efuse data file that the update before them left in the image's directory.
#include "support/test_log.h"
#include "chips/efuse_test_support.h"
#include "libs/chips/image.h"

namespace {

using namespace efusetest;

// Hash and key inputs of the sizes the fields take: 32- and 48-byte hashes, and 16-, 24- and
// 32-byte keys.
const Bytes kHash32 = seq(32, 0xA0);
const Bytes kHash48 = seq(48, 0xA0);
const Bytes kKey16 = seq(16, 0x10);
const Bytes kKey24 = seq(24, 0x10);
const Bytes kKey32 = seq(32, 0x10);

// Zero sign and type, with no hash or key, request nothing, so a case sets only what it tests.
struct AppArgs {
    int sign = 0;
    qm::OptBytes pk_hash;
    int type = 0;
    qm::OptBytes key;
};

// Uses the protection pair from settings(), the same pair update() uses, so the application update
// can decrypt the data file the image update left in `dir`.
void appkey(const std::string& chip, const fs::path& dir, const AppArgs& a) {
    qmtest::TestContext ctx;
    qm::update_app_key_efuse(ctx, efusetest::chip(chip), settings().protection, dir, a.sign, a.pk_hash, a.type, a.key);
}

// map and mask are the expected data and mask contents. The map's size also tells read_outputs how
// many bytes to read.
struct Case {
    const char* name;
    const char* chip;
    Args first;   // the image's own update before the application fields
    AppArgs app;
    Bytes map;
    Bytes mask;
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AppKeys : public ::testing::TestWithParam<Case> {};

TEST_P(AppKeys, MapAndMask) {
    const Case& c = GetParam();
    qmtest::TempDir dir;
    // The image update must run first: it leaves in dir the data file that appkey reads and
    // rewrites.
    update(c.chip, settings(), dir.path(), c.first);
    appkey(c.chip, dir.path(), c.app);
    Outputs out = read_outputs(dir.path(), c.map.size());
    EXPECT_EQ(diff(out.map, c.map), "") << "map";
    EXPECT_EQ(diff(out.mask, c.mask), "") << "mask";
}

// In the qm510 expectations, byte 223 holds both selections, with the type in the high four bits
// and the sign shifted left by two. For example, sign 2 with type 2 gives 0x28, and type 10 alone
// gives 0xA0. In qm510_shared, the bytes at 0, 28, 60 and 92 come from the image update in
// `first`.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppKeys,
    ::testing::Values(
        Case{"qm510_shared", "qm510", {.sign = 1, .pk_hash = kHash32, .flash_encryption_type = 1, .flash_key = kKey16},
             {.sign = 1, .type = 1},
             image(512, {{0, {0x01}}, {28, kHash32}, {60, kKey16}, {92, {0x80}}, {124, {0x00, 0x00, 0x0E, 0x20}},
                         {223, {0x14}}}),
             image(512, {{0, {0xFF}}, {28, ff(48)}, {92, {0xFF}}, {124, {0x00, 0x00, 0x0E, 0x20}}, {223, {0xFF}}})},
        Case{"qm510_true_aes128", "qm510", {}, {.sign = 2, .pk_hash = kHash32, .type = 2, .key = kKey16},
             image(512, {{76, kKey16}, {124, {0x00, 0x00, 0x10, 0x40}}, {223, {0x28}}, {416, kHash32}, {511, {0x0C}}}),
             image(512, {{0, {0xFF}}, {76, ff(16)}, {124, {0x00, 0x00, 0x10, 0x40}}, {223, {0xFF}}, {416, ff(32)},
                         {508, {0xFF}}})},
        Case{"qm510_true_xts", "qm510", {}, {.type = 10, .key = kKey32},
             image(512, {{128, kKey32}, {223, {0xA0}}, {252, {0x00, 0x80, 0x01, 0x06}}}),
             image(512, {{0, {0xFF}}, {128, ff(32)}, {223, {0xFF}}, {252, {0x00, 0x80, 0x01, 0x06}}})},
        // AES-192 has no application type: nothing of the key is stored.
        Case{"qm510_true_aes192", "qm510", {}, {.sign = 2, .type = 0, .key = kKey24}, image(512, {{223, {0x08}}}),
             image(512, {{0, {0xFF}}, {223, {0xFF}}})},
        Case{"qm510_hash48_cut_to_field", "qm510", {}, {.sign = 2, .pk_hash = kHash48},
             image(512, {{223, {0x08}}, {416, Bytes(kHash48.begin(), kHash48.begin() + 32)}, {511, {0x0C}}}),
             image(512, {{0, {0xFF}}, {223, {0xFF}}, {416, ff(32)}, {508, {0xFF}}})},
        Case{"qm530_true_p384", "qm530", {}, {.sign = 4, .pk_hash = kHash48},
             image(512, {{124, {0x40}}, {255, {0x0E}}, {448, kHash48}}),
             image(512, {{0, {0xFF}}, {124, {0xFF, 0x80}}, {252, {0xFF}}, {448, ff(48)}})},
        Case{"qm530_true_p256", "qm530", {}, {.sign = 2, .pk_hash = kHash32},
             image(512, {{124, {0x20}}, {255, {0x06}}, {448, kHash32}}),
             image(512, {{0, {0xFF}}, {124, {0xFF, 0x80}}, {252, {0xFF}}, {448, ff(32)}})},
        Case{"qm530_shared_stores_no_hash", "qm530", {}, {.sign = 1, .pk_hash = kHash32, .type = 1},
             image(512, {{124, {0x90}}}), image(512, {{0, {0xFF}}, {124, {0xFF, 0x80}}})},
        Case{"qm530_xts_type_10", "qm530", {}, {.type = 10, .key = kKey32},
             image(512, {{124, {0x00, 0x05}}, {128, kKey32}, {252, {0x00, 0x80, 0x01, 0x06}}}),
             image(512, {{0, {0xFF}}, {124, {0xFF, 0x80}}, {128, ff(32)}, {252, {0x00, 0x80, 0x01, 0x06}}})},
        Case{"qm520_true_aes128", "qm520", {}, {.sign = 2, .pk_hash = kHash32, .type = 2, .key = kKey16},
             image(128, {{28, kKey16}, {124, {0x00, 0x28, 0x04, 0x10}}}),
             image(512, {{0, {0xFF}}, {28, ff(16)}, {124, {0x00, 0xFF, 0x04, 0x10}}})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Type fields are cleared before they are set; qm520 clears only bits 4-5
// for the encryption type.
TEST(AppKeyFields, OverwriteEarlierValues) {
    qmtest::TempDir dir;
    update("qm520", settings(), dir.path());
    appkey("qm520", dir.path(), {.sign = 2, .type = 2});
    appkey("qm520", dir.path(), {.sign = 1, .type = 1});
    // The second call's sign 1 and type 1 must replace the first's 2 and 2: 0x14 = 1 << 4 | 1 <<
    // 2, with no bit of 0x28 left.
    EXPECT_EQ(read_outputs(dir.path(), 128).map[125], 0x14);

    update("qm510", settings(), dir.path());
    appkey("qm510", dir.path(), {.sign = 2, .type = 12});
    appkey("qm510", dir.path(), {.sign = 1, .type = 2});
    // Type 12 then 2, and sign 2 then 1, end as 0x24 = 2 << 4 | 1 << 2, so on qm510 the whole type
    // field was cleared, not only bits 4-5.
    EXPECT_EQ(read_outputs(dir.path(), 512).map[223], 0x24);
}

TEST(AppKeyFields, LogLinePerChip) {
    // Both chips log a decrypt line and an encrypt line, and only the encrypt line's wording
    // differs between them.
    for (const auto& [chip, line] : {std::pair{"qm520", "Encrypt efuse data with appkeys"},
                                     std::pair{"qm510", "Encrypt efuse data"}}) {
        qmtest::TempDir dir;
        update(chip, settings(), dir.path());
        const auto s = qmtest::run_step([&] { appkey(chip, dir.path(), {.sign = 2, .type = 2, .key = kKey16}); });
        EXPECT_EQ(s.status, 0) << s.diagnostic;
        EXPECT_TRUE(qmtest::has_line(s.log, "Decrypt efuse data")) << s.log;
        EXPECT_TRUE(qmtest::has_line(s.log, line)) << s.log;
    }
}

TEST(AppKeyFields, MissingOrBadDataFileStops) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool crc_line;
    };
    // Each row leaves efusedata.bin unusable in a different way. In every row the run ends with
    // the open error, no raw or mask file appears, and an existing data file keeps its bytes. Only
    // the CRC row logs the CRC failure line.
    const Row rows[] = {
        {"missing", [](const fs::path&) {}, false},
        {"crc_mismatch",
         [](const fs::path& d) {
             Bytes f = protect(Bytes(512, 0));
             // Flipping one bit of a properly protected file makes its CRC check fail.
             f[3] ^= 0x80;
             qmtest::write_bytes(d / "efusedata.bin", f);
         },
         true},
        {"truncated", [](const fs::path& d) { qmtest::write_bytes(d / "efusedata.bin", Bytes(4096 + 8, 0)); }, false},
        {"wrong_size", [](const fs::path& d) { qmtest::write_bytes(d / "efusedata.bin", Bytes(128, 0)); }, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qmtest::TempDir dir;
        r.prepare(dir.path());
        // Empty when the row left no file, which skips the unchanged-file check below.
        const auto before = fs::exists(dir / "efusedata.bin") ? qmtest::read_bytes(dir / "efusedata.bin") : Bytes{};
        const auto s = qmtest::run_step([&] { appkey("qm510", dir.path(), {.sign = 2, .pk_hash = kHash32}); });
        EXPECT_EQ(s.status, 1);
        EXPECT_TRUE(qmtest::has_line(s.log, "Error: open efusedata file failed")) << s.log;
        EXPECT_EQ(qmtest::has_line(s.log, "Efuse crc check failed"), r.crc_line) << s.log;
        EXPECT_FALSE(fs::exists(dir / "efusedata_raw.bin"));
        EXPECT_FALSE(fs::exists(dir / "efusedata_mask.bin"));
        if (!before.empty()) {
            EXPECT_EQ(qmtest::read_bytes(dir / "efusedata.bin"), before);
        }
    }
}

// With --edatafile_in elsewhere, the image's own update rewrites that file and
// the application update still looks in the image's directory.
TEST(AppKeyFields, ReadsImageDirectoryNotInputFile) {
    qmtest::TempDir dir, image_dir;
    qmtest::write_bytes(dir / "in.bin", protect(Bytes(512, 0)));
    // The image update reads and rewrites in.bin in `dir`, not a file in image_dir, so the
    // application update finds nothing to open. in.bin shows the image update's result: 0x80 at
    // byte 92, as in qm510_shared.
    update("qm510", settings([&](auto& s) { s.data_file_in = dir / "in.bin"; }), image_dir.path(),
           {.sign = 1, .pk_hash = kHash32});
    const auto s = qmtest::run_step([&] { appkey("qm510", image_dir.path(), {.sign = 2}); });
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(qmtest::has_line(s.log, "Error: open efusedata file failed")) << s.log;
    EXPECT_EQ(read_outputs(dir.path(), 512, "in.bin").map[92], 0x80);
}

// Without a mask file the application update starts from zeros of the map size.
TEST(AppKeyFields, NewMaskHasMapSize) {
    for (const auto& [chip, size] : {std::pair{"qm520", 128u}, std::pair{"qm510", 512u}}) {
        SCOPED_TRACE(chip);
        qmtest::TempDir dir;
        // Only the data file is present, and the mask read back is as long as the chip's map, 128
        // or 512 bytes.
        qmtest::write_bytes(dir / "efusedata.bin", protect(Bytes(size, 0)));
        appkey(chip, dir.path(), {.sign = 2});
        EXPECT_EQ(read_outputs(dir.path(), size).mask.size(), size);
    }
}

TEST(AppKeyFields, EarlierFamilyHasNone) {
    qmtest::TempDir dir;
    // qm310 belongs to the earlier family: the call leaves the directory without any file.
    appkey("qm310", dir.path(), {.sign = 2, .type = 2, .key = kKey16});
    EXPECT_TRUE(dir_is_empty(dir.path()));
}

// The image steps' calls reach the right update with every field in its place.
TEST(SendToEfuse, RoutesImageAndApplicationCalls) {
    qmtest::TempDir dir;
    const auto opts = settings();
    qmtest::TestContext ctx;
    qm::send_to_efuse(ctx, chip("qm510"), opts,
                      qm::EfuseCall{false, dir.path().string(), 0, std::nullopt, 1, std::nullopt, kKey16});
    qm::send_to_efuse(ctx, chip("qm510"), opts, qm::EfuseCall{true, dir.path().string(), 2, kHash32, 2, kKey16, {}});
    const Outputs out = read_outputs(dir.path(), 512);
    const Bytes locks = {0x00, 0x00, 0x18, 0x60};
    // The expected map holds both results. Bytes 0 and 60 match the image update of qm510_shared,
    // and bytes 76, 223, 416 and 511 match qm510_true_aes128, so each call reached its own update.
    EXPECT_EQ(diff(out.map, image(512, {{0, {0x01}}, {60, kKey16}, {76, kKey16}, {124, locks}, {223, {0x28}},
                                        {416, kHash32}, {511, {0x0C}}})),
              "");
    EXPECT_EQ(diff(out.mask, image(512, {{0, {0xFF}}, {60, ff(32)}, {124, locks}, {223, {0xFF}}, {416, ff(32)},
                                         {508, {0xFF}}})),
              "");
}

}  // namespace
