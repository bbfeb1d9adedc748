// Earlier family (qm310, qm420, qm430): what the image arguments of an update
// place, where each chip keeps a RAM image key, and the mask's lock word.
#include "chips/efuse_test_support.h"

namespace {

using namespace efusetest;

// One key per encryption type in the rows below: 16 bytes with type 1, 24 with type 2, 32 with
// type 3; kHash is the 32-byte public key hash of the signed rows.
const Bytes kHash = seq(32, 0xA0);
const Bytes kKey16 = seq(16, 0x10);
const Bytes kKey24 = seq(24, 0x10);
const Bytes kKey32 = seq(32, 0x10);

// One row per update: the chip, the image arguments, and the whole 128-byte map and mask the
// update must leave in the directory.
struct Case {
    const char* name;
    const char* chip;
    Args args;
    Bytes map;
    Bytes mask;
};

// gtest uses this overload to name a failing row instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EarlierArguments : public ::testing::TestWithParam<Case> {};

TEST_P(EarlierArguments, MapAndMask) {
    const Case& c = GetParam();
    qmtest::TempDir dir;
    update(c.chip, settings(), dir.path(), c.args);
    // Every chip of this family has a 128-byte map and a 128-byte mask.
    Outputs out = read_outputs(dir.path(), 128);
    EXPECT_EQ(diff(out.map, c.map), "") << "map";
    EXPECT_EQ(diff(out.mask, c.mask), "") << "mask";
}

// Lock words for the map's last four bytes, 124 to 127; each row expects the same word in map and
// mask. kLocks32 serves both the 32-byte key and the 24-byte one, since both fill the same 32-byte
// key slot.
const Bytes kLocksSigned16 = {0x00, 0x00, 0x38, 0x10};
const Bytes kLocks32 = {0x00, 0x00, 0x60, 0x30};
const Bytes kLocksSlot4 = {0x00, 0x20, 0x80, 0x40};
const Bytes kLocksSlot5 = {0x00, 0x40, 0x00, 0x81};

// In each row, map byte 0 is 0x80 plus the type code, plus 0x04 when signed: signed type 1 gives
// 0x85, unsigned type 3 gives 0x83, signed type 2 gives 0x86. The mask marks all of byte 0. The
// hash at 28..59 and a flash key at 60 are adjacent, so one ff(48) run covers both. A 24-byte key
// still gets a 32-byte mask run, and its last 8 map bytes stay zero. RAM keys go to 92 on qm310
// and to 108 on qm420 and qm430, and 108 + 16 ends at the lock word.
INSTANTIATE_TEST_SUITE_P(
    Cases, EarlierArguments,
    ::testing::Values(
        Case{"qm310_signed_flash_aes128", "qm310", {.sign = 1, .pk_hash = kHash, .flash_encryption_type = 1, .flash_key = kKey16},
             image(128, {{0, {0x85}}, {28, kHash}, {60, kKey16}, {124, kLocksSigned16}}),
             image(128, {{0, {0xFF}}, {28, ff(48)}, {124, kLocksSigned16}})},
        Case{"qm310_flash_aes256_unsigned", "qm310", {.flash_encryption_type = 3, .flash_key = kKey32},
             image(128, {{0, {0x83}}, {60, kKey32}, {124, kLocks32}}),
             image(128, {{0, {0xFF}}, {60, ff(32)}, {124, kLocks32}})},
        Case{"qm420_flash_aes192_zero_tail", "qm420", {.flash_encryption_type = 2, .flash_key = kKey24},
             image(128, {{0, {0x82}}, {60, kKey24}, {124, kLocks32}}),
             image(128, {{0, {0xFF}}, {60, ff(32)}, {124, kLocks32}})},
        Case{"qm430_signed_flash_aes128", "qm430", {.sign = 1, .pk_hash = kHash, .flash_encryption_type = 1, .flash_key = kKey16},
             image(128, {{0, {0x85}}, {28, kHash}, {60, kKey16}, {124, kLocksSigned16}}),
             image(128, {{0, {0xFF}}, {28, ff(48)}, {124, kLocksSigned16}})},
        Case{"qm310_ram_aes128_slot4", "qm310", {.flash_encryption_type = 1, .ram_key = kKey16},
             image(128, {{0, {0x81}}, {92, kKey16}, {124, kLocksSlot4}}),
             image(128, {{0, {0xFF}}, {92, ff(16)}, {124, kLocksSlot4}})},
        Case{"qm420_ram_aes128_slot5", "qm420", {.flash_encryption_type = 1, .ram_key = kKey16},
             image(128, {{0, {0x81}}, {108, kKey16}, {124, kLocksSlot5}}),
             image(128, {{0, {0xFF}}, {108, ff(16)}, {124, kLocksSlot5}})},
        Case{"qm430_ram_aes128_slot5", "qm430", {.flash_encryption_type = 1, .ram_key = kKey16},
             image(128, {{0, {0x81}}, {108, kKey16}, {124, kLocksSlot5}}),
             image(128, {{0, {0xFF}}, {108, ff(16)}, {124, kLocksSlot5}})},
        // A RAM image's 24- or 32-byte key is not placed; byte 0 still gets the type.
        Case{"qm310_ram_aes256_not_placed", "qm310", {.flash_encryption_type = 3, .ram_key = kKey32}, image(128, {{0, {0x83}}}),
             image(128, {{0, {0xFF}}})},
        Case{"qm420_ram_aes192_signed_not_placed", "qm420", {.sign = 1, .flash_encryption_type = 2, .ram_key = kKey24},
             image(128, {{0, {0x86}}}), image(128, {{0, {0xFF}}})},
        Case{"qm430_ram_aes256_signed_not_placed", "qm430", {.sign = 1, .flash_encryption_type = 3, .ram_key = kKey32},
             image(128, {{0, {0x87}}}), image(128, {{0, {0xFF}}})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The mask's lock word is the map's after the merge, lock bits of the input
// file included; the rest of an old mask file is not kept.
TEST(EarlierMask, LockWordFollowsMergedMapAndOldMaskIsReplaced) {
    qmtest::TempDir dir;
    // A protected input with a data bit in byte 3 and a lock word of its own, so the merge has
    // prior map bits to keep.
    qmtest::write_bytes(dir / "in.bin", protect(image(128, {{3, {0xF0}}, {124, {0x01, 0x02, 0x04, 0x08}}})));
    // An old mask with every bit set; if it were kept, the mask compared below would not match.
    qmtest::write_bytes(dir / "efusedata_mask.bin", ff(128));
    update("qm310", settings([&](auto& s) { s.data_file_in = dir / "in.bin"; }), dir.path(),
           {.flash_encryption_type = 1, .flash_key = kKey16});
    // With an input file, the outputs are written next to it under its name.
    Outputs out = read_outputs(dir.path(), 128, "in.bin");
    const Bytes lock = {0x01, 0x02, 0x24, 0x18};  // input bits with slot 2's write and read locks
    // The map keeps the input's bits and ORs in the update's: 0x04 | 0x20 = 0x24 and 0x08 | 0x10 =
    // 0x18.
    EXPECT_EQ(diff(out.map, image(128, {{0, {0x81}}, {3, {0xF0}}, {60, kKey16}, {124, lock}})), "");
    // The input's byte 3 stays zero in the mask: input data enters the mask only through the lock
    // word.
    EXPECT_EQ(diff(out.mask, image(128, {{0, {0xFF}}, {60, ff(16)}, {124, lock}})), "");
}

}  // namespace
