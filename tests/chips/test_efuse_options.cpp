// Security options of an update, per chip: where each lands in the map, that
// only the password's lock bits reach the mask, the later family's clearing of
// a field before setting it, and the refused password length.
#include "chips/efuse_test_support.h"

namespace {

using namespace efusetest;
using qm::AccessMode;
using qm::EfuseSettings;

const char* const kChips[] = {"qm310", "qm420", "qm430", "qm510", "qm520", "qm530"};

// Only the first three chips count as the earlier family. Every other name, including any chip not
// in kChips, takes the later-family mask size in option_mask.
bool earlier(const std::string& chip) { return chip == "qm310" || chip == "qm420" || chip == "qm430"; }

// Mask of an update without image arguments: byte 0 marked, sized per family.
Bytes option_mask(const std::string& chip, std::initializer_list<Region> regions = {}) {
    // The mask is 128 bytes for the earlier family and 512 for the rest. Caller regions, such as
    // the password lock bytes at 124, are laid over it before byte 0 is set.
    Bytes mask = image(earlier(chip) ? 128 : 512, regions);
    // The OR with 0xFF leaves byte 0 at 0xFF even when a region also covers byte 0.
    mask[0] |= 0xFF;
    return mask;
}

// One security option: set applies it to default settings, and map holds the regions each chip
// should show, indexed like kChips.
struct OptionCase {
    const char* name;
    std::function<void(EfuseSettings&)> set;
    // Expected map regions per chip, in the order of kChips.
    std::array<std::vector<Region>, 6> map;
};

// Gives gtest the case name to print, so a failure names the option rather than dumping the
// struct.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class SecurityOption : public ::testing::TestWithParam<OptionCase> {};

// No option here may touch the mask. Each chip's mask is compared with the bare option_mask, and
// only the map carries the option's bits.
TEST_P(SecurityOption, LandsInMapOnly) {
    const OptionCase& c = GetParam();
    for (size_t i = 0; i < 6; ++i) {
        const std::string chip = kChips[i];
        SCOPED_TRACE(chip);
        // A fresh directory per chip keeps one chip's output files from being read back for the
        // next.
        qmtest::TempDir dir;
        update(chip, settings(c.set), dir.path());
        // The expected map starts as zeros of the chip's map size, with each region copied in at
        // its offset. For example, hbn_jump_off on qm520 puts 0x80 at byte 118.
        Bytes expected(map_size_of(chip), 0);
        for (const Region& r : c.map[i]) std::copy(r.bytes.begin(), r.bytes.end(), expected.begin() + r.at);
        Outputs out = read_outputs(dir.path(), expected.size());
        EXPECT_EQ(diff(out.map, expected), "");
        EXPECT_EQ(diff(out.mask, option_mask(chip)), "");
    }
}

using R = std::vector<Region>;

// The last lambda turns each case name into the test-name suffix, so names must stay unique. The
// flash_power_delay cases show a two-bit field: 1 sets 0x04 and 2 sets 0x08 at byte 18 on earlier
// chips, so 3 gives 0x0C. On qm520 the bits fall in different bytes (0x80 at 117, 0x01 at 118), so
// 3 needs two regions.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityOption,
    ::testing::Values(
        OptionCase{"dbg_close_and_jtag_close",
                   [](EfuseSettings& s) {
                       // Closed debug with jtag_close gives 0xFC at byte 3 on every chip, against
                       // 0x30 for the password mode alone.
                       s.switches.debug_mode = AccessMode::closed;
                       s.switches.jtag_close = true;
                   },
                   {R{{3, {0xFC}}}, R{{3, {0xFC}}}, R{{3, {0xFC}}}, R{{3, {0xFC}}}, R{{3, {0xFC}}}, R{{3, {0xFC}}}}},
        OptionCase{"dbg_pswd", [](EfuseSettings& s) { s.switches.debug_mode = AccessMode::password; },
                   {R{{3, {0x30}}}, R{{3, {0x30}}}, R{{3, {0x30}}}, R{{3, {0x30}}}, R{{3, {0x30}}}, R{{3, {0x30}}}}},
        OptionCase{"isp_mode_pswd", [](EfuseSettings& s) { s.switches.isp_mode = AccessMode::password; },
                   {R{}, R{}, R{}, R{}, R{{119, {0x01}}}, R{{98, {0x01}}}}},
        OptionCase{"isp_mode_close", [](EfuseSettings& s) { s.switches.isp_mode = AccessMode::closed; },
                   {R{}, R{}, R{}, R{}, R{{119, {0x03}}}, R{{98, {0x03}}}}},
        OptionCase{"anti_rollback", [](EfuseSettings& s) { s.switches.anti_rollback = true; },
                   {R{}, R{}, R{}, R{{125, {0x10}}}, R{{1, {0x02}}}, R{{125, {0x10}}}}},
        OptionCase{"hbn_jump_off", [](EfuseSettings& s) { s.switches.hbn_jump_off = true; },
                   {R{{19, {0x08}}}, R{{19, {0x08}}}, R{{19, {0x08}}}, R{{95, {0x80}}}, R{{118, {0x80}}},
                    R{{95, {0x80}}}}},
        OptionCase{"keep_dbg_closed", [](EfuseSettings& s) { s.switches.keep_debug_closed = true; },
                   {R{{18, {0x80}}}, R{}, R{}, R{{95, {0x40}}}, R{{118, {0x40}}}, R{{95, {0x40}}}}},
        OptionCase{"hbn_sign", [](EfuseSettings& s) { s.switches.hbn_sign = true; },
                   {R{{18, {0x40}}}, R{{18, {0x40}}}, R{{18, {0x40}}}, R{{95, {0x20}}}, R{{118, {0x08}}},
                    R{{95, {0x20}}}}},
        OptionCase{"flash_pdelay_1", [](EfuseSettings& s) { s.switches.flash_power_delay = 1; },
                   {R{{18, {0x04}}}, R{{18, {0x04}}}, R{{18, {0x04}}}, R{{95, {0x01}}}, R{{117, {0x80}}},
                    R{{95, {0x01}}}}},
        OptionCase{"flash_pdelay_2_high_bit", [](EfuseSettings& s) { s.switches.flash_power_delay = 2; },
                   {R{{18, {0x08}}}, R{{18, {0x08}}}, R{{18, {0x08}}}, R{{95, {0x02}}}, R{{118, {0x01}}},
                    R{{95, {0x02}}}}},
        OptionCase{"flash_pdelay_3_both_bits", [](EfuseSettings& s) { s.switches.flash_power_delay = 3; },
                   {R{{18, {0x0C}}}, R{{18, {0x0C}}}, R{{18, {0x0C}}}, R{{95, {0x03}}}, R{{117, {0x80}}, {118, {0x01}}},
                    R{{95, {0x03}}}}}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// The debug password and its lock bits, which alone reach the mask.
TEST(DebugPassword, PlacedWithLockBitsInMapAndMask) {
    // len is the password length the chip requires, at is where the password lands, and locks is
    // the four lock bytes placed at 124.
    struct Row {
        const char* chip;
        size_t len;
        size_t at;
        Bytes locks;
    };
    // qm510 and qm530 take 16 bytes and the others 8. Only qm520 places the password at 44 instead
    // of 4.
    const Row rows[] = {
        {"qm310", 8, 4, {0x00, 0x00, 0x01, 0x02}}, {"qm420", 8, 4, {0x00, 0x00, 0x01, 0x02}},
        {"qm430", 8, 4, {0x00, 0x00, 0x01, 0x02}}, {"qm510", 16, 4, {0x00, 0x80, 0x00, 0x04}},
        {"qm520", 8, 44, {0x00, 0x00, 0x08, 0x20}}, {"qm530", 16, 4, {0x00, 0x80, 0x00, 0x04}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.chip);
        qmtest::TempDir dir;
        const Bytes pswd = seq(r.len, 0xC1);
        update(r.chip, settings([&](EfuseSettings& s) { s.switches.debug_password = pswd; }), dir.path());
        Outputs out = read_outputs(dir.path(), map_size_of(r.chip));
        // The map holds both the password and its lock bytes.
        EXPECT_EQ(diff(out.map, image(map_size_of(r.chip), {{r.at, pswd}, {124, r.locks}})), "");
        // The mask holds the lock bytes at 124 but none of the password bytes.
        EXPECT_EQ(diff(out.mask, option_mask(r.chip, {{124, r.locks}})), "");
    }
}

TEST(DebugPassword, WrongLengthStopsAndWritesNothing) {
    struct Row {
        const char* chip;
        size_t len;
        const char* message;
    };
    // The rows cover too short, too long and empty (qm420 with length 0) against both required
    // lengths.
    const Row rows[] = {
        {"qm510", 15, "Password length should be 16 bytes"}, {"qm530", 8, "Password length should be 16 bytes"},
        {"qm520", 16, "Password length should be 8 bytes"},  {"qm310", 9, "Password length should be 8 bytes"},
        {"qm420", 0, "Password length should be 8 bytes"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " " + std::to_string(r.len));
        qmtest::TempDir dir;
        const Bytes pswd = seq(r.len, 0xC1);
        // run_step lets the failing update be observed as a status and a log instead of ending the
        // test.
        const auto s = qmtest::run_step(
            [&] { update(r.chip, settings([&](EfuseSettings& s) { s.switches.debug_password = pswd; }), dir.path()); });
        EXPECT_EQ(s.status, 1);
        // A plain line, and the password itself is never repeated.
        EXPECT_EQ(s.log, r.message);
        // A refused length writes no file at all, not even a partial map.
        EXPECT_TRUE(dir_is_empty(dir.path()));
    }
}

// Over an input map: the earlier family only ORs bits in, the later family
// clears a field before setting it, and --ermsb clears its bits.
TEST(OptionsOverInputMap, OrOrClearPerFamily) {
    struct Row {
        const char* chip;
        std::function<void(EfuseSettings&)> set;
        Region before;
        Region after;
    };
    // The traces show the two families. qm310 password over 0xF0 stays 0xF0, since 0xF0|0x30 is
    // 0xF0. qm420 delay 2 over 0x04 gives 0x0C. qm510 password over 0xF0 gives 0x30, the field
    // cleared first. qm520 over 0xFF gives 0x3F: 0xFF&~0xF0 is 0x0F, then OR 0x30. qm510 delay 1
    // over 0xF3 clears the low two bits to 0xF0, then sets 0x01. On qm520 the field spans 117 bit
    // 0x80 and 118 bit 0x01, so delay 0 clears both.
    const Row rows[] = {
        {"qm310", [](EfuseSettings& s) { s.switches.debug_mode = AccessMode::password; }, {3, {0xF0}}, {3, {0xF0}}},
        {"qm420", [](EfuseSettings& s) { s.switches.flash_power_delay = 2; }, {18, {0x04}}, {18, {0x0C}}},
        {"qm510", [](EfuseSettings& s) { s.switches.debug_mode = AccessMode::password; }, {3, {0xF0}}, {3, {0x30}}},
        {"qm520", [](EfuseSettings& s) { s.switches.debug_mode = AccessMode::password; }, {3, {0xFF}}, {3, {0x3F}}},
        {"qm510", [](EfuseSettings& s) { s.switches.flash_power_delay = 1; }, {95, {0xF3}}, {95, {0xF1}}},
        {"qm520", [](EfuseSettings& s) { s.switches.flash_power_delay = 1; }, {117, {0xFF, 0xFF}}, {117, {0xFF, 0xFE}}},
        {"qm520", [](EfuseSettings& s) { s.switches.flash_power_delay = 0; }, {117, {0x80, 0x01}}, {117, {0x00, 0x00}}},
        {"qm510", [](EfuseSettings& s) { s.switches.remove_sb = true; }, {0, {0xFF}}, {0, {0xCF}}},
        {"qm530", [](EfuseSettings& s) { s.switches.remove_sb = true; }, {0, {0xFF}}, {0, {0xCF}}},
        {"qm520", [](EfuseSettings& s) { s.switches.remove_sb = true; }, {0, {0xFF}}, {0, {0xE7}}},
        {"qm310", [](EfuseSettings& s) { s.switches.remove_sb = true; }, {0, {0xFF}}, {0, {0xFF}}},
    };
    for (const Row& r : rows) {
        // The offset is in the trace because a chip appears in several rows.
        SCOPED_TRACE(std::string(r.chip) + " at " + std::to_string(r.before.at));
        qmtest::TempDir dir;
        const size_t size = map_size_of(r.chip);
        qmtest::write_bytes(dir / "in.bin", protect(image(size, {r.before})));
        EfuseSettings opts = settings(r.set);
        // data_file_in is set after settings() has built the rest, so the builder cannot overwrite
        // it.
        opts.data_file_in = dir / "in.bin";
        update(r.chip, opts, dir.path());
        // Only the map is checked here; the mask is not compared.
        EXPECT_EQ(diff(read_outputs(dir.path(), size, "in.bin").map, image(size, {r.after})), "");
    }
}

}  // namespace
