// Security options of an update, per chip: where each lands in the map, that
// only the password's lock bits reach the mask, the later family's clearing of
// a field before setting it, and the refused values.
#include "test_efuse_support.h"

namespace {

using namespace efusetest;
using qm::Options;

// The order here is the index order of OptionCase::map.
const char* const kChips[] = {"qm310", "qm420", "qm430", "qm510", "qm520", "qm530"};

// The chips that use 128-byte maps and masks, and that only OR option bits into an input map.
bool earlier(const std::string& chip) { return chip == "qm310" || chip == "qm420" || chip == "qm430"; }

// Mask of an update without image arguments: byte 0 marked, sized per family.
Bytes option_mask(const std::string& chip, std::initializer_list<Region> regions = {}) {
    // Regions are placed first; byte 0 is then always fully marked, overriding any region there.
    Bytes mask = image(earlier(chip) ? 128 : 512, regions);
    mask[0] |= 0xFF;
    return mask;
}

// One option setting, together with the map bytes it must produce on each chip.
struct OptionCase {
    const char* name;
    std::function<void(Options&)> set;
    // Expected map regions per chip, in the order of kChips.
    std::array<std::vector<Region>, 6> map;
};

// Lets gtest print a case by its name.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class SecurityOption : public ::testing::TestWithParam<OptionCase> {};

// Each case is run on all six chips. The map must match exactly, while the mask must stay the bare
// option mask, because these options never mark mask bits.
TEST_P(SecurityOption, LandsInMapOnly) {
    const OptionCase& c = GetParam();
    for (size_t i = 0; i < 6; ++i) {
        const std::string chip = kChips[i];
        SCOPED_TRACE(chip);
        qmtest::TempDir dir;
        Options opts;
        c.set(opts);
        update(chip, opts, dir.path());
        Bytes expected(map_size_of(chip), 0);
        for (const Region& r : c.map[i]) std::copy(r.bytes.begin(), r.bytes.end(), expected.begin() + r.at);
        Outputs out = read_outputs(dir.path(), expected.size());
        EXPECT_EQ(diff(out.map, expected), "");
        EXPECT_EQ(diff(out.mask, option_mask(chip)), "");
    }
}

using R = std::vector<Region>;

// Cases are named by their `name` field, so each appears as its own test.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityOption,
    ::testing::Values(
        OptionCase{"dbg_close_and_jtag_close",
                   [](Options& o) {
                       o.edbg_mode = "close";
                       o.ejtag_close = "true";
                   },
                   {R{{3, {0xFC}}}, R{{3, {0xFC}}}, R{{3, {0xFC}}}, R{{3, {0xFC}}}, R{{3, {0xFC}}}, R{{3, {0xFC}}}}},
        OptionCase{"dbg_pswd", [](Options& o) { o.edbg_mode = "pswd"; },
                   {R{{3, {0x30}}}, R{{3, {0x30}}}, R{{3, {0x30}}}, R{{3, {0x30}}}, R{{3, {0x30}}}, R{{3, {0x30}}}}},
        OptionCase{"switches_act_only_on_their_exact_value",
                   [](Options& o) {
                       // None of these values is the exact lowercase word that acts: "open",
                       // capitals, "yes", "1", empty, and "true" for hbn_jump, which acts only on
                       // "false". So no bit is set.
                       o.edbg_mode = "open";
                       o.ejtag_close = "True";
                       o.eisp_mode = "PSWD";
                       o.ehbn_jump = "true";
                       o.eanti_rollback = "yes";
                       o.ekeep_dbg_closed = "1";
                       o.ehbn_sign = "";
                       o.ermsb = "TRUE";
                   },
                   {R{}, R{}, R{}, R{}, R{}, R{}}},
        OptionCase{"isp_mode_pswd", [](Options& o) { o.eisp_mode = "pswd"; },
                   {R{}, R{}, R{}, R{}, R{{119, {0x01}}}, R{{98, {0x01}}}}},
        OptionCase{"isp_mode_close", [](Options& o) { o.eisp_mode = "close"; },
                   {R{}, R{}, R{}, R{}, R{{119, {0x03}}}, R{{98, {0x03}}}}},
        OptionCase{"anti_rollback", [](Options& o) { o.eanti_rollback = "true"; },
                   {R{}, R{}, R{}, R{{125, {0x10}}}, R{{1, {0x02}}}, R{{125, {0x10}}}}},
        OptionCase{"hbn_jump_false", [](Options& o) { o.ehbn_jump = "false"; },
                   {R{{19, {0x08}}}, R{{19, {0x08}}}, R{{19, {0x08}}}, R{{95, {0x80}}}, R{{118, {0x80}}},
                    R{{95, {0x80}}}}},
        OptionCase{"keep_dbg_closed", [](Options& o) { o.ekeep_dbg_closed = "true"; },
                   {R{{18, {0x80}}}, R{}, R{}, R{{95, {0x40}}}, R{{118, {0x40}}}, R{{95, {0x40}}}}},
        OptionCase{"hbn_sign", [](Options& o) { o.ehbn_sign = "true"; },
                   {R{{18, {0x40}}}, R{{18, {0x40}}}, R{{18, {0x40}}}, R{{95, {0x20}}}, R{{118, {0x08}}},
                    R{{95, {0x20}}}}},
        // Only the two low bits count: 5 acts as 1.
        OptionCase{"flash_pdelay_5", [](Options& o) { o.eflash_pdelay = "5"; },
                   {R{{18, {0x04}}}, R{{18, {0x04}}}, R{{18, {0x04}}}, R{{95, {0x01}}}, R{{117, {0x80}}},
                    R{{95, {0x01}}}}},
        OptionCase{"flash_pdelay_2_high_bit", [](Options& o) { o.eflash_pdelay = "2"; },
                   {R{{18, {0x08}}}, R{{18, {0x08}}}, R{{18, {0x08}}}, R{{95, {0x02}}}, R{{118, {0x01}}},
                    R{{95, {0x02}}}}},
        OptionCase{"flash_pdelay_negative_and_long", [](Options& o) { o.eflash_pdelay = "-1"; },
                   {R{{18, {0x0C}}}, R{{18, {0x0C}}}, R{{18, {0x0C}}}, R{{95, {0x03}}}, R{{117, {0x80}}, {118, {0x01}}},
                    R{{95, {0x03}}}}},
        OptionCase{"flash_pdelay_huge", [](Options& o) { o.eflash_pdelay = "123456789012345678901234567890"; },
                   {R{{18, {0x08}}}, R{{18, {0x08}}}, R{{18, {0x08}}}, R{{95, {0x02}}}, R{{118, {0x01}}},
                    R{{95, {0x02}}}}}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// The debug password and its lock bits, which alone reach the mask.
TEST(DebugPassword, PlacedWithLockBitsInMapAndMask) {
    // `len` password bytes go at `at`; `locks` go at byte 124 in both map and mask.
    struct Row {
        const char* chip;
        size_t len;
        size_t at;
        Bytes locks;
    };
    const Row rows[] = {
        {"qm310", 8, 4, {0x00, 0x00, 0x01, 0x02}}, {"qm420", 8, 4, {0x00, 0x00, 0x01, 0x02}},
        {"qm430", 8, 4, {0x00, 0x00, 0x01, 0x02}}, {"qm510", 16, 4, {0x00, 0x80, 0x00, 0x04}},
        {"qm520", 8, 44, {0x00, 0x00, 0x08, 0x20}}, {"qm530", 16, 4, {0x00, 0x80, 0x00, 0x04}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.chip);
        qmtest::TempDir dir;
        const Bytes pswd = seq(r.len, 0xC1);
        Options opts;
        opts.epswd = qm::bytes_to_hex(pswd);
        update(r.chip, opts, dir.path());
        Outputs out = read_outputs(dir.path(), map_size_of(r.chip));
        // The password bytes appear only in the map, while the lock bytes at 124 reach both map
        // and mask.
        EXPECT_EQ(diff(out.map, image(map_size_of(r.chip), {{r.at, pswd}, {124, r.locks}})), "");
        EXPECT_EQ(diff(out.mask, option_mask(r.chip, {{124, r.locks}})), "");
    }
}

// qm510 and qm530 need 16 bytes and the others 8. Non-hex text or an odd digit count is reported
// only through a diagnostic naming --epswd. Every row stops with status 1 and writes nothing.
TEST(DebugPassword, WrongLengthOrNotHexStopsAndWritesNothing) {
    struct Row {
        const char* chip;
        const char* pswd;
        const char* message;  // logged line, or nullptr for a diagnostic only
    };
    const Row rows[] = {
        {"qm510", "00112233445566778899aabbccddee", "Password length should be 16 bytes"},
        {"qm530", "0011223344556677", "Password length should be 16 bytes"},
        {"qm520", "00112233445566778899aabbccddeeff", "Password length should be 8 bytes"},
        {"qm310", "001122334455667788", "Password length should be 8 bytes"},
        {"qm420", "zz11223344556677", nullptr},
        {"qm510", "00112233445566778899aabbccddeef", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " " + r.pswd);
        qmtest::TempDir dir;
        Options opts;
        opts.epswd = r.pswd;
        Stopped s = stopped([&] { update(r.chip, opts, dir.path()); });
        EXPECT_EQ(s.status, 1);
        if (r.message) {
            EXPECT_TRUE(qmtest::has_line(s.log, r.message)) << s.log;
        } else {
            EXPECT_NE(s.diagnostic.find("--epswd"), std::string::npos) << s.diagnostic;
        }
        // The password itself is never repeated.
        EXPECT_EQ((s.log + s.diagnostic).find(r.pswd), std::string::npos);
        EXPECT_TRUE(dir_is_empty(dir.path()));
    }
}

TEST(FlashPowerUpDelay, NotDecimalStopsAndWritesNothing) {
    // Hex, words, fractions, a lone "-" and a trailing space are all refused, although "-1" is
    // accepted.
    for (const char* value : {"0x2", "two", "1.5", "-", "3 "}) {
        SCOPED_TRACE(value);
        qmtest::TempDir dir;
        Options opts;
        opts.eflash_pdelay = value;
        Stopped s = stopped([&] { update("qm520", opts, dir.path()); });
        EXPECT_EQ(s.status, 1);
        EXPECT_NE(s.diagnostic.find("--eflash_pdelay"), std::string::npos) << s.diagnostic;
        EXPECT_TRUE(dir_is_empty(dir.path()));
    }
}

// Over an input map: the earlier family only ORs bits in, the later family
// clears a field before setting it, and --ermsb clears its bits.
TEST(OptionsOverInputMap, OrOrClearPerFamily) {
    struct Row {
        const char* chip;
        std::function<void(Options&)> set;
        Region before;
        Region after;
    };
    const Row rows[] = {
        {"qm310", [](Options& o) { o.edbg_mode = "pswd"; }, {3, {0xF0}}, {3, {0xF0}}},
        {"qm420", [](Options& o) { o.eflash_pdelay = "2"; }, {18, {0x04}}, {18, {0x0C}}},
        {"qm510", [](Options& o) { o.edbg_mode = "pswd"; }, {3, {0xF0}}, {3, {0x30}}},
        {"qm520", [](Options& o) { o.edbg_mode = "pswd"; }, {3, {0xFF}}, {3, {0x3F}}},
        {"qm510", [](Options& o) { o.eflash_pdelay = "1"; }, {95, {0xF3}}, {95, {0xF1}}},
        {"qm520", [](Options& o) { o.eflash_pdelay = "1"; }, {117, {0xFF, 0xFF}}, {117, {0xFF, 0xFE}}},
        {"qm520", [](Options& o) { o.eflash_pdelay = "0"; }, {117, {0x80, 0x01}}, {117, {0x00, 0x00}}},
        {"qm510", [](Options& o) { o.ermsb = "true"; }, {0, {0xFF}}, {0, {0xCF}}},
        {"qm530", [](Options& o) { o.ermsb = "true"; }, {0, {0xFF}}, {0, {0xCF}}},
        {"qm520", [](Options& o) { o.ermsb = "true"; }, {0, {0xFF}}, {0, {0xE7}}},
        {"qm310", [](Options& o) { o.ermsb = "true"; }, {0, {0xFF}}, {0, {0xFF}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " at " + std::to_string(r.before.at));
        qmtest::TempDir dir;
        const size_t size = map_size_of(r.chip);
        // The input is protected and then handed in as the edatafile, so options are applied over
        // it.
        qmtest::write_bytes(dir / "in.bin", protect(image(size, {r.before})));
        Options opts;
        opts.edatafile_in = (dir / "in.bin").string();
        r.set(opts);
        update(r.chip, opts, dir.path());
        EXPECT_EQ(diff(read_outputs(dir.path(), size, "in.bin").map, image(size, {r.after})), "");
    }
}

}  // namespace
