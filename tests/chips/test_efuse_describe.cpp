// The efuse map read back into named fields, for each chip: a map written by
// the efuse update with known settings reads back as those settings; keys
// stay hidden unless asked for; the key slot check of --verify.
#include <bit>

#include "chips/efuse_test_support.h"
#include "libs/chips/efuse_describe.h"

namespace {

using namespace efusetest;

const Bytes kHash32 = seq(32, 0xA0);
const Bytes kKey16 = seq(16, 0x10);

const qm::EfuseFieldInfo& field(const qm::EfuseMapInfo& info, const std::string& name) {
    for (const auto& f : info.fields)
        if (f.name == name) return f;
    throw std::runtime_error("no field " + name);
}

class EfuseDescribe : public ::testing::TestWithParam<const char*> {};

TEST_P(EfuseDescribe, SettingsWrittenReadBackByName) {
    const qm::Chip& chip = qm::chip_named(GetParam());
    qmtest::TempDir dir;
    const size_t pswd_len = chip.efuse.options.pswd_len;
    const Bytes password = seq(pswd_len, 0x70);
    update(GetParam(), settings([&](qm::EfuseSettings& s) {
               s.switches.debug_mode = qm::AccessMode::closed;
               s.switches.jtag_close = true;
               s.switches.hbn_sign = true;
               s.switches.debug_password = password;
           }),
           dir.path(), {.sign = 1, .pk_hash = kHash32, .flash_encryption_type = 1, .flash_key = kKey16});
    const Outputs out = read_outputs(dir.path(), chip.efuse.map_size);

    const qm::EfuseMapInfo info = qm::describe_efuse_map(chip, out.map, false, false, "map");
    EXPECT_EQ(field(info, "encryption_type").value.rfind("AES-128 ", 0), 0u) << field(info, "encryption_type").value;
    EXPECT_EQ(field(info, "signature").value.rfind("required", 0), 0u);
    EXPECT_EQ(field(info, "debug_mode").value, "closed");
    EXPECT_EQ(field(info, "jtag").value, "closed");
    EXPECT_EQ(field(info, "hbn_sign").value, "on");
    // The slot's size: nothing read from the key's bytes, not even where it ends.
    const size_t slot_len = field(info, "image_key").length;
    EXPECT_EQ(field(info, "image_key").value, "present (" + std::to_string(slot_len) + " bytes)");
    const std::string& locks = field(info, "image_key").locks;
    EXPECT_TRUE(locks.rfind("locked", 0) == 0 || locks.rfind("first 16 bytes locked", 0) == 0) << locks;
    EXPECT_EQ(field(info, "debug_password").value, "present (" + std::to_string(pswd_len) + " bytes)");
    EXPECT_EQ(field(info, "debug_password").locks.rfind("locked", 0), 0u);
    EXPECT_EQ(field(info, "public_key_hash").value, qm::bytes_to_hex(kHash32));
    // Every set bit outside the key and the password is counted; theirs tell nothing.
    unsigned bits = 0;
    for (uint8_t b : out.map) bits += static_cast<unsigned>(std::popcount(b));
    for (uint8_t b : kKey16) bits -= static_cast<unsigned>(std::popcount(b));
    for (uint8_t b : password) bits -= static_cast<unsigned>(std::popcount(b));
    EXPECT_EQ(info.set_bits, bits);
    for (const auto& f : info.fields) {
        EXPECT_EQ(f.value.find(qm::bytes_to_hex(kKey16)), std::string::npos) << f.name << " shows the key";
        EXPECT_EQ(f.value.find(qm::bytes_to_hex(password)), std::string::npos) << f.name << " shows the password";
    }

    const qm::EfuseMapInfo shown = qm::describe_efuse_map(chip, out.map, false, true, "map");
    EXPECT_EQ(field(shown, "image_key").value.rfind(qm::bytes_to_hex(kKey16), 0), 0u);
    EXPECT_EQ(field(shown, "debug_password").value, qm::bytes_to_hex(password));

    const qm::EfuseMapInfo mask = qm::describe_efuse_map(chip, out.mask, true, false, "mask");
    EXPECT_NE(field(mask, "image_key").value.find("to be programmed"), std::string::npos);

    // The key slot the boot ROM decrypts a flash image with.
    const auto slots = qm::efuse_aes_key_slots(chip, out.map, false);
    ASSERT_FALSE(slots.empty());
    EXPECT_TRUE(qm::efuse_key_slot_holds(slots.front(), kKey16));
    EXPECT_FALSE(qm::efuse_key_slot_holds(slots.front(), seq(16, 0x11)));
    EXPECT_FALSE(qm::efuse_key_slot_holds(slots.front(), seq(32, 0x10))) << "a longer key that starts with the stored one";
}

INSTANTIATE_TEST_SUITE_P(Chips, EfuseDescribe,
                         ::testing::Values("qm310", "qm420", "qm430", "qm510", "qm520", "qm530"));

TEST(EfuseDescribe, ShortMapIsAnError) {
    EXPECT_THROW(qm::describe_efuse_map(qm::chip_named("qm510"), Bytes(100, 0), false, false, "m"), qm::Error);
}

}  // namespace
