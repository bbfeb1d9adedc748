// Later family (qm510, qm520, qm530): what the image arguments of an update
// place in the map and mask, hash slots, the flash OTP file and revocation.
#include "chips/efuse_test_support.h"

namespace {

using namespace efusetest;
using qm::EfuseSettings;

// Two hash lengths, because a 48-byte hash is cut or split differently from a 32-byte one; three
// key lengths for the AES rows, with the 32-byte key also serving the XTS rows.
const Bytes kHash32 = seq(32, 0xA0);
const Bytes kHash48 = seq(48, 0xA0);
const Bytes kKey16 = seq(16, 0x10);
const Bytes kKey24 = seq(24, 0x10);
const Bytes kKey32 = seq(32, 0x10);

// Returns n bytes of b from offset from; from + n must not exceed b.size(). It splits a 48-byte
// hash: the first 32 bytes go to the hash field at 28 on qm530 or 64 on qm520, and the last 16 go
// to 192 on qm530 or 28 on qm520.
Bytes part(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// Like an earlier-family row, plus opts, a callback applied to the default settings (nullptr for
// none). The expected map's length sets how much map is read: 128 for qm520, 512 for qm510 and
// qm530. Every mask here is 512 bytes.
struct Case {
    const char* name;
    const char* chip;
    Args args;
    std::function<void(EfuseSettings&)> opts;
    Bytes map;
    Bytes mask;
};

// gtest uses this overload to name a failing row instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LaterArguments : public ::testing::TestWithParam<Case> {};

TEST_P(LaterArguments, MapAndMask) {
    const Case& c = GetParam();
    qmtest::TempDir dir;
    // No input map is given, so the map starts from zero and holds only what the arguments and the
    // callback place.
    update(c.chip, settings(c.opts), dir.path(), c.args);
    // On qm520 the key sits at 12 with 0x10 at byte 116, and type 5 sets that bit without placing
    // a key. A 32-byte hash goes to 64; with trim_to_192 its first 24 bytes go to 72, ending at 96
    // = 64 + 32. In every qm520 row with a hash, byte 118 gets 0x20, even for a 20-byte hash that
    // is placed nowhere.
    Outputs out = read_outputs(dir.path(), c.map.size());
    EXPECT_EQ(diff(out.map, c.map), "") << "map";
    EXPECT_EQ(diff(out.mask, c.mask), "") << "mask";
}

// Builds a settings callback that chooses hash slot n. In the qm530 rows, slot 0 is at 28 with a
// 48-byte hash's tail at 192, slot 1 at 288, slot 2 at 336, slot 3 at 384: 288 + 48 = 336 and 336
// + 48 = 384.
auto slot(int n) {
    return [n](EfuseSettings& s) { s.pk_hash.slot = n; };
}

// On qm510 a signed image sets byte 92 to 0x80, and the mask marks all of byte 92. Byte 0 holds
// the bare type code (type 1 gives 0x01), and type 6 without a key sets only byte 0, to 0x0F. With
// a chosen slot, the lock bits go into the map only. A 48-byte hash adds one bit to its slot's
// 32-byte lock byte: 0x0C becomes 0x1C, 0x60 becomes 0xE0, 0x03 becomes 0x07.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaterArguments,
    ::testing::Values(
        Case{"qm510_signed_flash_aes128", "qm510", {.sign = 1, .pk_hash = kHash32, .flash_encryption_type = 1, .flash_key = kKey16},
             nullptr,
             image(512, {{0, {0x01}}, {28, kHash32}, {60, kKey16}, {92, {0x80}}, {124, {0x00, 0x00, 0x0E, 0x20}}}),
             image(512, {{0, {0xFF}}, {28, ff(48)}, {92, {0xFF}}, {124, {0x00, 0x00, 0x0E, 0x20}}})},
        Case{"qm510_xts_flash", "qm510", {.flash_encryption_type = 4, .flash_key = kKey32}, nullptr,
             image(512, {{0, {0x07}}, {60, kKey32}, {124, {0x00, 0x00, 0x18, 0x60}}}),
             image(512, {{0, {0xFF}}, {60, ff(32)}, {124, {0x00, 0x00, 0x18, 0x60}}})},
        Case{"qm510_xts_192_and_256_codes", "qm510", {.flash_encryption_type = 6}, nullptr, image(512, {{0, {0x0F}}}),
             image(512, {{0, {0xFF}}})},
        Case{"qm510_ram_aes192", "qm510", {.flash_encryption_type = 2, .ram_key = kKey24}, nullptr,
             image(512, {{0, {0x02}}, {60, kKey24}, {124, {0x00, 0x00, 0x18, 0x60}}}),
             image(512, {{0, {0xFF}}, {60, ff(32)}, {124, {0x00, 0x00, 0x18, 0x60}}})},
        Case{"qm510_ram_aes128", "qm510", {.flash_encryption_type = 1, .ram_key = kKey16}, nullptr,
             image(512, {{0, {0x01}}, {60, kKey16}, {124, {0x00, 0x00, 0x08, 0x20}}}),
             image(512, {{0, {0xFF}}, {60, ff(16)}, {124, {0x00, 0x00, 0x08, 0x20}}})},
        // A 48-byte hash has a 32-byte field on qm510: its first 32 bytes, nothing past byte 59.
        Case{"qm510_hash48_cut_to_field", "qm510", {.sign = 1, .pk_hash = kHash48}, nullptr,
             image(512, {{28, part(kHash48, 0, 32)}, {92, {0x80}}, {124, {0x00, 0x00, 0x06, 0x00}}}),
             image(512, {{0, {0xFF}}, {28, ff(32)}, {92, {0xFF}}, {124, {0x00, 0x00, 0x06, 0x00}}})},
        Case{"qm530_xts_flash", "qm530", {.flash_encryption_type = 4, .flash_key = kKey32}, nullptr,
             image(512, {{0, {0x0B}}, {60, kKey32}, {93, {0x10}}, {124, {0x00, 0x00, 0x18, 0x60}}}),
             image(512, {{0, {0xFF}}, {60, ff(32)}, {93, {0x10}}, {124, {0x00, 0x00, 0x18, 0x60}}})},
        Case{"qm530_sign_p384_no_slot", "qm530", {.sign = 2, .pk_hash = kHash48}, nullptr,
             image(512, {{28, part(kHash48, 0, 32)}, {99, {0x02}}, {124, {0x00, 0x00, 0x06, 0x00}},
                         {192, part(kHash48, 32, 16)}, {252, {0x00, 0x00, 0x08, 0x00}}}),
             image(512, {{0, {0xFF}}, {28, ff(32)}, {98, {0xFF}}, {124, {0x00, 0x00, 0x06, 0x00}},
                         {192, ff(16)}, {252, {0x00, 0x00, 0x08, 0x00}}})},
        Case{"qm530_hash40_cut_to_32_byte_column", "qm530", {.pk_hash = seq(40, 0x50)}, nullptr,
             image(512, {{28, seq(32, 0x50)}, {124, {0x00, 0x00, 0x06, 0x00}}}),
             image(512, {{0, {0xFF}}, {28, ff(32)}, {124, {0x00, 0x00, 0x06, 0x00}}})},
        // With a slot chosen, its lock bits go into the map only.
        Case{"qm530_slot0_hash32", "qm530", {.pk_hash = kHash32}, slot(0),
             image(512, {{28, kHash32}, {126, {0x06}}}), image(512, {{0, {0xFF}}, {28, ff(32)}})},
        Case{"qm530_slot0_hash48", "qm530", {.pk_hash = kHash48}, slot(0),
             image(512, {{28, part(kHash48, 0, 32)}, {126, {0x06}}, {192, part(kHash48, 32, 16)}, {254, {0x08}}}),
             image(512, {{0, {0xFF}}, {28, ff(32)}, {192, ff(16)}})},
        Case{"qm530_slot1_hash32", "qm530", {.pk_hash = kHash32}, slot(1),
             image(512, {{288, kHash32}, {510, {0x0C}}}), image(512, {{0, {0xFF}}, {288, ff(32)}})},
        Case{"qm530_slot1_hash48", "qm530", {.pk_hash = kHash48}, slot(1),
             image(512, {{288, kHash48}, {510, {0x1C}}}), image(512, {{0, {0xFF}}, {288, ff(48)}})},
        Case{"qm530_slot2_hash32", "qm530", {.pk_hash = kHash32}, slot(2),
             image(512, {{336, kHash32}, {510, {0x60}}}), image(512, {{0, {0xFF}}, {336, ff(32)}})},
        Case{"qm530_slot2_hash48", "qm530", {.pk_hash = kHash48}, slot(2),
             image(512, {{336, kHash48}, {510, {0xE0}}}), image(512, {{0, {0xFF}}, {336, ff(48)}})},
        Case{"qm530_slot3_hash32", "qm530", {.pk_hash = kHash32}, slot(3),
             image(512, {{384, kHash32}, {511, {0x03}}}), image(512, {{0, {0xFF}}, {384, ff(32)}})},
        Case{"qm530_slot3_hash48", "qm530", {.pk_hash = kHash48}, slot(3),
             image(512, {{384, kHash48}, {511, {0x07}}}), image(512, {{0, {0xFF}}, {384, ff(48)}})},
        Case{"qm520_xts_flash", "qm520", {.flash_encryption_type = 4, .flash_key = kKey32}, nullptr,
             image(128, {{0, {0x07}}, {12, kKey32}, {116, {0x10}}, {124, {0x00, 0x00, 0x06, 0x18}}}),
             image(512, {{0, {0xFF}}, {12, ff(32)}, {116, {0x10}}, {124, {0x00, 0x00, 0x06, 0x18}}})},
        Case{"qm520_flash_aes192_zero_tail", "qm520", {.flash_encryption_type = 2, .flash_key = kKey24}, nullptr,
             image(128, {{0, {0x02}}, {12, kKey24}, {116, {0x10}}, {124, {0x00, 0x00, 0x06, 0x18}}}),
             image(512, {{0, {0xFF}}, {12, ff(32)}, {116, {0x10}}, {124, {0x00, 0x00, 0x06, 0x18}}})},
        Case{"qm520_flash_type5_only_key_bit", "qm520", {.flash_encryption_type = 5, .flash_key = kKey32}, nullptr,
             image(128, {{0, {0x07}}, {116, {0x10}}}), image(512, {{0, {0xFF}}, {116, {0x10}}})},
        Case{"qm520_ram_aes128", "qm520", {.flash_encryption_type = 1, .ram_key = kKey16}, nullptr,
             image(128, {{0, {0x01}}, {12, kKey16}, {116, {0x10}}, {124, {0x00, 0x00, 0x02, 0x08}}}),
             image(512, {{0, {0xFF}}, {12, ff(16)}, {116, {0x10}}, {124, {0x00, 0x00, 0x02, 0x08}}})},
        Case{"qm520_ram_aes256", "qm520", {.flash_encryption_type = 3, .ram_key = kKey32}, nullptr,
             image(128, {{0, {0x03}}, {12, kKey32}, {116, {0x10}}, {124, {0x00, 0x00, 0x06, 0x18}}}),
             image(512, {{0, {0xFF}}, {12, ff(32)}, {116, {0x10}}, {124, {0x00, 0x00, 0x06, 0x18}}})},
        Case{"qm520_sign_p256_hash32", "qm520", {.sign = 1, .pk_hash = kHash32}, nullptr,
             image(128, {{64, kHash32}, {115, {0x02}}, {118, {0x20, 0x40}}, {124, {0x00, 0x00, 0xC0, 0x01}}}),
             image(512, {{0, {0xFF}}, {64, ff(32)}, {115, {0xFF}}, {124, {0x00, 0x00, 0xC0, 0x01}}})},
        Case{"qm520_sign_p384_hash48", "qm520", {.sign = 2, .pk_hash = kHash48}, nullptr,
             image(128, {{28, part(kHash48, 32, 16)}, {64, part(kHash48, 0, 32)}, {115, {0x04}}, {118, {0x20}},
                         {124, {0x00, 0x00, 0xC4, 0x01}}}),
             image(512, {{0, {0xFF}}, {28, ff(16)}, {64, ff(32)}, {115, {0xFF}}, {124, {0x00, 0x00, 0xC4, 0x01}}})},
        Case{"qm520_pkh192", "qm520", {.pk_hash = kHash32}, [](EfuseSettings& s) { s.pk_hash.trim_to_192 = true; },
             image(128, {{72, part(kHash32, 0, 24)}, {118, {0x20}}, {124, {0x00, 0x00, 0x80, 0x01}}}),
             image(512, {{0, {0xFF}}, {72, ff(24)}, {124, {0x00, 0x00, 0x80, 0x01}}})},
        Case{"qm520_pkh192_no_effect_on_hash48", "qm520", {.pk_hash = kHash48}, [](EfuseSettings& s) { s.pk_hash.trim_to_192 = true; },
             image(128, {{28, part(kHash48, 32, 16)}, {64, part(kHash48, 0, 32)}, {118, {0x20}},
                         {124, {0x00, 0x00, 0xC4, 0x01}}}),
             image(512, {{0, {0xFF}}, {28, ff(16)}, {64, ff(32)}, {124, {0x00, 0x00, 0xC4, 0x01}}})},
        Case{"qm520_hash_of_other_length", "qm520", {.pk_hash = seq(20, 1)}, nullptr,
             image(128, {{118, {0x20}}}), image(512, {{0, {0xFF}}})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Asks both for the hash in its own flash OTP file and for the 192-bit trim, so the tests can see
// the trim dropped with a warning.
EfuseSettings flash_otp() {
    return settings([](EfuseSettings& s) {
        s.pk_hash.to_flash_otp = true;
        s.pk_hash.trim_to_192 = true;
    });
}

// The parameter is the hash length in bytes.
class FlashOtp : public ::testing::TestWithParam<size_t> {};

// The hash goes to its own file, not into the map, and takes no lock bits.
TEST_P(FlashOtp, HashWrittenToFileOnly) {
    const Bytes hash = seq(GetParam(), 0x30);
    qmtest::TempDir dir;
    const auto s = qmtest::run_step([&] { update("qm520", flash_otp(), dir.path(), {.sign = 1, .pk_hash = hash}); });
    EXPECT_EQ(s.status, 0) << s.diagnostic;
    // The trim asked for by flash_otp() is dropped with a warning, yet the update succeeds.
    EXPECT_TRUE(qmtest::has_line(s.log, "[Warning]: pkh192 was ignored")) << s.log;
    // The file holds the whole hash, 48 bytes included, not a 24-byte trim.
    EXPECT_EQ(qmtest::read_bytes(dir / "pk_hash_to_flash_otp.bin"), hash);
    Outputs out = read_outputs(dir.path(), 128);
    // The map gets only the sign byte at 115 and 0x10 in byte 118, where a hash placed in the map
    // gives 0x20; there is no lock word.
    EXPECT_EQ(diff(out.map, image(128, {{115, {0x02}}, {118, {0x10}}})), "");
    // The mask marks byte 115 but nothing for the hash.
    EXPECT_EQ(diff(out.mask, image(512, {{0, {0xFF}}, {115, {0xFF}}})), "");
}

INSTANTIATE_TEST_SUITE_P(HashLengths, FlashOtp, ::testing::Values(32, 48));

// With no hash given, the trim and the OTP file never conflict: no warning, and no file.
TEST(LaterArguments, Pkh192WithFlashOtpIsQuietWithoutHash) {
    qmtest::TempDir dir;
    EXPECT_EQ(qmtest::run_step([&] { update("qm520", flash_otp(), dir.path()); }).log.find("pkh192"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "pk_hash_to_flash_otp.bin"));
}

// Encryption type codes over an input map: the code clears its bits first
// (qm520's XTS code keeps bit 3), and type 0 keeps byte 0 as it was.
TEST(LaterArguments, EncryptionTypeCodeOverInputByte0) {
    struct Row {
        const char* chip;
        uint8_t before;
        int type;
        uint8_t after;
    };
    // Each row traces the rule of clearing then setting. qm510's type-4 code 0x07 turns 0xFF into
    // 0xF7, clearing bit 3. On qm520, type 4 keeps the input's bit 3, so 0x08 becomes 0x0F and
    // 0xF0 becomes 0xF7. Type 1 turns 0x0F into 0x01. Type 0 leaves 0x5A alone. On qm530, type 5
    // turns 0xF1 into 0xFB.
    const Row rows[] = {
        {"qm520", 0x08, 4, 0x0F}, {"qm520", 0xF0, 4, 0xF7}, {"qm520", 0x0F, 1, 0x01}, {"qm510", 0xFF, 4, 0xF7},
        {"qm510", 0x5A, 0, 0x5A}, {"qm530", 0xF1, 5, 0xFB}, {"qm530", 0x0F, 2, 0x02},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " type " + std::to_string(r.type));
        qmtest::TempDir dir;
        const size_t size = map_size_of(r.chip);
        // A plain input whose only nonzero byte is byte 0, so the row's before value is all that
        // is merged.
        qmtest::write_bytes(dir / "in.bin", image(size, {{0, {r.before}}}));
        update(r.chip, settings([&](EfuseSettings& s) { s.data_file_in = dir / "in.bin"; }), dir.path(),
               {.flash_encryption_type = r.type});
        EXPECT_EQ(read_outputs(dir.path(), size, "in.bin").map[0], r.after);
    }
}

TEST(LaterRevoke, RevocationBitsOnQm530Only) {
    qmtest::TempDir dir;
    EfuseSettings opts = settings();
    opts.pk_hash.revoked_slots = std::vector<long long>{0, 3};
    // Slots 0 and 3 revoked on qm530, with no hash given, so no lock bits join them.
    update("qm530", opts, dir.path());
    // Together the two slots set 0x90 in byte 111 and nothing else.
    EXPECT_EQ(diff(read_outputs(dir.path(), 512).map, image(512, {{111, {0x90}}})), "");

    // Other chips ignore the option, even with numbers qm530 refuses.
    qmtest::TempDir other;
    // qm530 would refuse 7; qm510 never looks at the list.
    opts.pk_hash.revoked_slots = std::vector<long long>{0, 7};
    update("qm510", opts, other.path());
    EXPECT_EQ(diff(read_outputs(other.path(), 512).map, Bytes(512, 0)), "");
}

TEST(LaterRevoke, SlotOutsideRangeStopsBeforeAnythingIsWritten) {
    // Values above and below 0..3; the valid 0 before each shows that one bad entry refuses the
    // whole list.
    for (long long bad : {7LL, -1LL, 4LL}) {
        qmtest::TempDir dir;
        EfuseSettings opts = settings();
        opts.pk_hash.revoked_slots = std::vector<long long>{0, bad};
        const auto s = qmtest::run_step([&] { update("qm530", opts, dir.path(), {.pk_hash = kHash32}); });
        EXPECT_EQ(s.status, 1);
        EXPECT_NE(s.log.find("[Error] The value of pkhash_slot_revoke is not among 0, 1, 2, or 3"), std::string::npos);
        // The check runs before any file is written, even with a hash to place.
        EXPECT_TRUE(dir_is_empty(dir.path()));
    }
}

// A key hash placed in a slot the same update revokes leaves the image with
// no key the boot ROM accepts: refused, naming both options. Revoking other
// slots, or revoking without placing a hash, goes on as before.
TEST(LaterRevoke, HashInARevokedSlotStopsBeforeAnythingIsWritten) {
    // An empty slot means --pkhash_slot was not given; revoked keeps the order typed, and error is
    // the end of the expected message.
    struct Case {
        std::optional<int> slot;
        std::vector<long long> revoked;
        bool with_hash;
        const char* error;  // null: the update goes through
    };
    // The default slot is 0, so revoking 0 alone conflicts with a hash. The message quotes the
    // revoke list as typed ("3,0"). Revoking other slots, or revoking 0 with no hash to place,
    // goes through.
    const Case cases[] = {
        {std::nullopt, {0}, true, "slot 0 (the default slot, --pkhash_slot not given), which --pkhash_slot_revoke 0 revokes"},
        {0, {3, 0}, true, "slot 0 (--pkhash_slot 0), which --pkhash_slot_revoke 3,0 revokes"},
        {1, {1}, true, "slot 1 (--pkhash_slot 1), which --pkhash_slot_revoke 1 revokes"},
        {3, {0, 3}, true, "slot 3 (--pkhash_slot 3), which --pkhash_slot_revoke 0,3 revokes"},
        {1, {0}, true, nullptr},
        {std::nullopt, {1, 2, 3}, true, nullptr},
        {std::nullopt, {0}, false, nullptr},
    };
    for (const Case& c : cases) {
        // The trace shows -1 when no slot is chosen.
        SCOPED_TRACE(std::to_string(c.slot.value_or(-1)) + " " + std::to_string(c.revoked.size()));
        qmtest::TempDir dir;
        EfuseSettings opts = settings();
        opts.pk_hash.slot = c.slot;
        opts.pk_hash.revoked_slots = c.revoked;
        // Default fields, so the hash is the only image argument, and only in rows that want one.
        qm::ImageEfuseFields fields;
        if (c.with_hash) fields.pk_hash = kHash32;
        const auto s = qmtest::run_step([&] { update("qm530", opts, dir.path(), fields); });
        // For passing rows only the status is checked, not the files.
        if (!c.error) {
            EXPECT_EQ(s.status, 0) << s.log;
            continue;
        }
        EXPECT_EQ(s.status, 1);
        EXPECT_NE(s.log.find(std::string("[Error] The public key hash would be placed in ") + c.error), std::string::npos)
            << s.log;
        EXPECT_TRUE(dir_is_empty(dir.path()));
    }
}

// A failing option on qm520 must not leave the flash OTP hash file behind;
// the hash settings still come first, so their warning precedes the error.
TEST(LaterArguments, FailedUpdateWritesNoFlashOtpFile) {
    qmtest::TempDir dir;
    EfuseSettings opts = flash_otp();
    // A 2-byte password, where qm520 wants 8, fails after the hash settings have already been
    // applied.
    opts.switches.debug_password = Bytes{0x00, 0x11};
    const auto s = qmtest::run_step([&] { update("qm520", opts, dir.path(), {.pk_hash = kHash32}); });
    EXPECT_EQ(s.status, 1);
    // Log positions, compared below: the trim warning must come before the password error.
    const size_t warning = s.log.find("[Warning]: pkh192 was ignored");
    const size_t error = s.log.find("Password length should be 8 bytes");
    ASSERT_NE(warning, std::string::npos) << s.log;
    ASSERT_NE(error, std::string::npos) << s.log;
    EXPECT_LT(warning, error) << s.log;
    // An empty directory shows that the OTP file the hash settings would produce is not written
    // once a later option fails.
    EXPECT_TRUE(dir_is_empty(dir.path()));
}

}  // namespace
