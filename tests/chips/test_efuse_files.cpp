// The files of an update: protected data file, raw and mask files, input data
// files given with --edatafile_in, and what is refused before anything is written.
#include "chips/efuse_test_support.h"

namespace {

using namespace efusetest;

const char* const kChips[] = {"qm310", "qm420", "qm430", "qm510", "qm520", "qm530"};

// Nothing but byte 0 of the mask: the CRC of an all-zero map is a known value.
TEST(EfuseFiles, EmptyUpdateWritesChipSizedFiles) {
    for (const std::string chip : kChips) {
        SCOPED_TRACE(chip);
        qmtest::TempDir dir;
        update(chip, settings(), dir.path());
        const bool big = map_size_of(chip) == 512;
        const Bytes data = qmtest::read_bytes(dir / "efusedata.bin");
        ASSERT_EQ(data.size(), big ? 4608u : 4224u);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 4),
                  big ? Bytes({0x78, 0x75, 0xAA, 0xB2}) : Bytes({0x9D, 0xFA, 0xA8, 0xC2}));
        Outputs out = read_outputs(dir.path(), map_size_of(chip));
        EXPECT_EQ(out.map, Bytes(map_size_of(chip), 0));
        // The later family's new mask is 512 bytes, qm520's too.
        const bool later = chip.rfind("qm5", 0) == 0;
        EXPECT_EQ(out.mask, image(later ? 512 : 128, {{0, {0xFF}}}));
    }
}

TEST(EfuseFiles, PlainAndProtectedInputReplacedInPlace) {
    for (bool protected_input : {false, true}) {
        SCOPED_TRACE(protected_input ? "protected" : "plain");
        qmtest::TempDir dir, elsewhere;
        fs::create_directory(dir / "sub");
        const Bytes input = image(512, {{5, {0x42}}, {300, {0x99}}});
        qmtest::write_bytes(dir / "sub" / "board_efuse.bin", protected_input ? protect(input) : input);
        const auto s = settings([&](auto& s) {
            s.data_file_in = dir / "sub" / "board_efuse.bin";
            s.switches.jtag_close = true;
        });
        // The output directory given is another: the input file's directory wins.
        update("qm510", s, elsewhere.path());
        EXPECT_TRUE(dir_is_empty(elsewhere.path()));
        EXPECT_FALSE(fs::exists(dir / "sub" / "efusedata.bin"));
        Outputs out = read_outputs(dir / "sub", 512, "board_efuse.bin");
        EXPECT_EQ(diff(out.map, image(512, {{3, {0x0C}}, {5, {0x42}}, {300, {0x99}}})), "");
        EXPECT_EQ(out.mask, image(512, {{0, {0xFF}}}));
    }
}

// Later family: marks accumulate in the mask left in the directory, while the
// map is rebuilt from zero.
TEST(EfuseFiles, LaterFamilyMaskAccumulatesMapDoesNot) {
    qmtest::TempDir dir;
    const Bytes hash = seq(32, 0x40);
    update("qm510", settings(), dir.path(), {.sign = 1, .pk_hash = hash});
    update("qm510", settings(), dir.path());
    Outputs out = read_outputs(dir.path(), 512);
    EXPECT_EQ(out.map, Bytes(512, 0));
    EXPECT_EQ(diff(out.mask, image(512, {{0, {0xFF}}, {28, ff(32)}, {92, {0xFF}}, {124, {0x00, 0x00, 0x06, 0x00}}})),
              "");
}

TEST(EfuseFiles, LaterFamilyKeepsLongerMaskFile) {
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "efusedata_mask.bin", image(600, {{599, {0x5A}}}));
    update("qm520", settings(), dir.path());
    EXPECT_EQ(qmtest::read_bytes(dir / "efusedata_mask.bin"), image(600, {{0, {0xFF}}, {599, {0x5A}}}));
}

// A protected input whose CRC does not match stops the run in both families
// (the earlier family used to carry on) and leaves every file as it was.
TEST(EfuseFiles, CrcMismatchStopsAndTouchesNothing) {
    for (const std::string chip : {"qm310", "qm510", "qm520"}) {
        SCOPED_TRACE(chip);
        qmtest::TempDir dir;
        Bytes file = protect(Bytes(map_size_of(chip), 0));
        file[0] ^= 0x01;
        qmtest::write_bytes(dir / "efusedata.bin", file);
        qmtest::write_bytes(dir / "efusedata_mask.bin", Bytes{0x01, 0x02});
        const auto opts = settings([&](auto& s) { s.data_file_in = dir / "efusedata.bin"; });
        const auto s = qmtest::run_step([&] { update(chip, opts, dir.path(), {.sign = 1, .pk_hash = seq(32, 0)}); });
        EXPECT_EQ(s.status, 1);
        EXPECT_TRUE(qmtest::has_line(s.log, "Decrypt efuse data")) << s.log;
        EXPECT_TRUE(qmtest::has_line(s.log, "Efuse crc check failed")) << s.log;
        EXPECT_EQ(qmtest::read_bytes(dir / "efusedata.bin"), file);
        EXPECT_EQ(qmtest::read_bytes(dir / "efusedata_mask.bin"), Bytes({0x01, 0x02}));
        EXPECT_FALSE(fs::exists(dir / "efusedata_raw.bin"));
    }
}

// Inputs that cannot be a map of this chip end the run with a diagnostic
// naming the file, before anything is written.
TEST(EfuseFiles, UnusableInputRefused) {
    struct Row {
        const char* name;
        const char* chip;
        std::function<Bytes()> content;  // nullptr: no file at all
        const char* expect;              // part of the diagnostic
    };
    const Row rows[] = {
        {"missing", "qm510", nullptr, "cannot read"},
        {"truncated_protected", "qm510", [] { Bytes f = protect(Bytes(512, 0)); f.resize(4096 + 100); return f; },
         "not a multiple of 16"},
        {"protected_map_too_short", "qm510", [] { return protect(Bytes(128, 0)); }, "holds 128 bytes"},
        {"plain_map_too_short", "qm530", [] { return Bytes(100, 0); }, "holds 100 bytes"},
        {"plain_map_too_long", "qm310", [] { return Bytes(512, 0); }, "holds 512 bytes"},
        {"empty_file", "qm520", [] { return Bytes{}; }, "holds 0 bytes"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qmtest::TempDir dir;
        const fs::path in = dir / "in.bin";
        if (r.content) qmtest::write_bytes(in, r.content());
        const auto opts = settings([&](auto& s) {
            s.data_file_in = in;
            s.switches.debug_mode = qm::AccessMode::closed;
        });
        const auto s = qmtest::run_step([&] { update(r.chip, opts, dir.path()); });
        EXPECT_EQ(s.status, 1);
        EXPECT_NE(s.diagnostic.find(in.string()), std::string::npos) << s.diagnostic;
        EXPECT_NE(s.diagnostic.find(r.expect), std::string::npos) << s.diagnostic;
        EXPECT_FALSE(fs::exists(dir / "efusedata_raw.bin"));
        EXPECT_FALSE(fs::exists(dir / "efusedata_mask.bin"));
        if (r.content) {
            EXPECT_EQ(qmtest::read_bytes(in), r.content());
        }
    }
}

TEST(EfuseFiles, LaterFamilyMaskShorterThanMapRefused) {
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "efusedata_mask.bin", Bytes(100, 0));
    const auto s = qmtest::run_step([&] { update("qm510", settings(), dir.path()); });
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.diagnostic.find("efusedata_mask.bin"), std::string::npos) << s.diagnostic;
    EXPECT_FALSE(fs::exists(dir / "efusedata.bin"));
    // The earlier family never reads the old mask, so it is simply replaced.
    update("qm310", settings(), dir.path());
    EXPECT_EQ(qmtest::read_bytes(dir / "efusedata_mask.bin"), image(128, {{0, {0xFF}}}));
}

}  // namespace
