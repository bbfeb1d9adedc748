// The door for the efuse side: efuse switches, the efuse file flow and the
// user data flow decoded from the options record, with each flow's own
// messages and order of checks.
#include <gtest/gtest.h>

#include "driver/settings.h"
#include "support/run_step.h"

namespace {

using qm::AccessMode;
using qm::Bytes;
using qm::Options;

// Takes a string_view so the chip name can be passed as a literal.
const qm::Chip& chip(std::string_view name) { return qm::chip_named(name); }

// Thirty-two hex digits ending in 00000000, the IV form the checks accept.
constexpr const char* kIv = "0102030405060708090a0b0c00000000";
// Sixteen bytes as 32 hex digits; an XTS mode needs the 32-byte key below, as the XTS length error
// row shows.
constexpr const char* kKey16 = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kKey32 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Each text set first is a near miss, such as wrong case, "yes", "1" or empty, and none of them
// changes a switch.
TEST(EfuseSettingsDecode, SwitchesActOnlyOnTheirExactValue) {
    Options o;
    o.edbg_mode = "open";
    o.ejtag_close = "True";
    o.eisp_mode = "PSWD";
    // "true" leaves hbn_jump_off clear and "false" later sets it, so this switch turns the jump
    // off.
    o.ehbn_jump = "true";
    o.eanti_rollback = "yes";
    o.ekeep_dbg_closed = "1";
    o.ehbn_sign = "";
    o.ermsb = "TRUE";
    // An empty --edata decodes to an empty list rather than an error.
    o.edata = "";
    const auto off = qm::decode_efuse_settings(qm::efuse_request(o), chip("qm510"), qm::default_config()).switches;
    EXPECT_EQ(off.debug_mode, AccessMode::unchanged);
    EXPECT_EQ(off.isp_mode, AccessMode::unchanged);
    EXPECT_FALSE(off.jtag_close || off.hbn_jump_off || off.anti_rollback || off.keep_debug_closed || off.hbn_sign ||
                 off.remove_sb);
    EXPECT_TRUE(off.edata.empty());

    o.edbg_mode = "close";
    // "close" and lower-case "pswd" are the exact texts, giving closed and password.
    o.eisp_mode = "pswd";
    o.ehbn_jump = "false";
    o.ermsb = "true";
    const auto on = qm::decode_efuse_settings(qm::efuse_request(o), chip("qm510"), qm::default_config()).switches;
    EXPECT_EQ(on.debug_mode, AccessMode::closed);
    EXPECT_EQ(on.isp_mode, AccessMode::password);
    EXPECT_TRUE(on.hbn_jump_off && on.remove_sb);
}

TEST(EfuseSettingsDecode, FlashPowerDelayIsZeroToThree) {
    struct Row {
        const char* text;
        uint32_t bits;
    } rows[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}};
    for (const Row& r : rows) {
        Options o;
        o.eflash_pdelay = r.text;
        EXPECT_EQ(qm::decode_efuse_settings(qm::efuse_request(o), chip("qm520"), qm::default_config()).switches.flash_power_delay, r.bits)
            << r.text;
    }
}

TEST(EfuseSettingsDecode, RefusedValuesNameTheirOption) {
    struct Row {
        const char* name;
        std::function<void(Options&)> set;
        // Only part of the diagnostic is given for most rows, so the test checks that the option
        // is named rather than the full wording.
        const char* diagnostic;
    } rows[] = {
        {"pdelay_hex", [](Options& o) { o.eflash_pdelay = "0x2"; }, "--eflash_pdelay: \"0x2\" is not 0, 1, 2 or 3"},
        {"pdelay_above", [](Options& o) { o.eflash_pdelay = "7"; }, "--eflash_pdelay"},
        {"pdelay_negative", [](Options& o) { o.eflash_pdelay = "-1"; }, "--eflash_pdelay"},
        {"pdelay_word", [](Options& o) { o.eflash_pdelay = "two"; }, "--eflash_pdelay"},
        {"pdelay_fraction", [](Options& o) { o.eflash_pdelay = "1.5"; }, "--eflash_pdelay"},
        {"pdelay_sign_only", [](Options& o) { o.eflash_pdelay = "-"; }, "--eflash_pdelay"},
        {"pdelay_trailing_space", [](Options& o) { o.eflash_pdelay = "3 "; }, "--eflash_pdelay"},
        {"pswd_not_hex", [](Options& o) { o.epswd = "zz11223344556677"; }, "--epswd: the debug password is not hexadecimal"},
        {"pswd_odd", [](Options& o) { o.epswd = "00112233445566778899aabbccddeef"; }, "--epswd"},
        {"edata_past_map", [](Options& o) { o.edata = "0x7f,0000"; }, "reach past the end of the 128-byte efuse map"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Options o;
        r.set(o);
        const auto s = qmtest::run_step([&] { qm::decode_efuse_settings(qm::efuse_request(o), chip("qm310"), qm::default_config()); });
        EXPECT_EQ(s.status, 1);
        EXPECT_NE(s.diagnostic.find(r.diagnostic), std::string::npos) << s.diagnostic;
        // Only the --epswd rows reach this check, which shows that the diagnostic never repeats
        // the password text.
        if (o.epswd) {
            EXPECT_EQ(s.diagnostic.find(*o.epswd), std::string::npos) << "password repeated";
        }
    }
}

TEST(EfuseFileFlowDecode, NeedsTheFileAndTakesAPincodeWhenGiven) {
    Options o;
    o.dump_data = "true";
    // --dump_data without --edatafile_in fails with this exact diagnostic.
    const auto missing = qmtest::run_step([&] { qm::decode_efuse_file_flow(qm::efuse_file_request(o)); });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.diagnostic, "--edatafile_in: no efuse data file given for --dump_data/--add_pincode");

    o.edatafile_in = "dir/efusedata.bin";
    o.pincode = "";
    auto s = qm::decode_efuse_file_flow(qm::efuse_file_request(o));
    EXPECT_EQ(s.data_file, "dir/efusedata.bin");
    EXPECT_TRUE(s.dump);
    EXPECT_FALSE(s.add_pincode);
    EXPECT_FALSE(s.pincode) << "an empty --pincode counts as absent";

    o.add_pincode = "true";
    // "True" is not the exact text, so dump is off on this decode while --add_pincode is on.
    o.dump_data = "True";
    o.pincode = "12345678";
    s = qm::decode_efuse_file_flow(qm::efuse_file_request(o));
    EXPECT_FALSE(s.dump);
    EXPECT_TRUE(s.add_pincode);
    EXPECT_EQ(s.pincode, "12345678");
}

// Builds the options for the user data flow with a fixed data file; a std::nullopt leaves its
// option absent.
Options user_options(std::optional<std::string> key, std::optional<std::string> iv,
                     std::optional<std::string> xtsmode = std::nullopt) {
    Options o;
    o.datafile = "data/user.bin";
    o.key = std::move(key);
    o.iv = std::move(iv);
    o.xtsmode = std::move(xtsmode);
    return o;
}

TEST(UserDataDecode, KeysAndModes) {
    auto s = qm::decode_user_data_settings(qm::user_data_request(user_options(kKey16, kIv)), chip("qm510"));
    EXPECT_EQ(s.data_file, "data/user.bin");
    EXPECT_EQ(s.key, qm::bytes_from_hex(kKey16));
    EXPECT_EQ(s.iv, qm::bytes_from_hex(kIv));
    EXPECT_FALSE(s.xts);
    // Without --keyoffset there is no key offset.
    EXPECT_FALSE(s.key_offset);

    // "1" and "01" with the 32-byte key give XTS, and "0" and "00" with the 16-byte key do not, so
    // leading zeros are accepted here too.
    for (const char* mode : {"1", "01"}) EXPECT_TRUE(qm::decode_user_data_settings(qm::user_data_request(user_options(kKey32, kIv, mode)), chip("qm510")).xts) << mode;
    for (const char* mode : {"0", "00"}) EXPECT_FALSE(qm::decode_user_data_settings(qm::user_data_request(user_options(kKey16, kIv, mode)), chip("qm510")).xts) << mode;

    Options o = user_options(kKey16, kIv);
    o.keyoffset = "0x40";
    // "0x40" is read as hex, giving 64.
    EXPECT_EQ(qm::decode_user_data_settings(qm::user_data_request(o), chip("qm520")).key_offset, 0x40u);
}

// Checked in the flow's order: a missing key or IV first, then --key, --iv and
// --xtsmode decoded as for images, the key's length for the mode, and the key offset.
TEST(UserDataDecode, RefusalsInTheirOrder) {
    // The rows show the order of checks. A key without an IV, even with a bad --xtsmode, gives "No
    // input key", and so does an empty IV. A bad key is reported before a bad mode. Thirty hex
    // digits give a key length error, and a 16-byte key with mode 1 gives the XTS length error.
    struct Case {
        std::optional<std::string> key, iv, xtsmode, keyoffset;
        std::string red;   // the red error line, or empty
        // The offset row fails in the diagnostic alone: 16 bytes from 0x78 (120) run to byte 136,
        // past the 128-byte map.
        std::string diag;  // the diagnostic, or empty
    } cases[] = {
        {std::nullopt, kIv, std::nullopt, std::nullopt, "[Error] No input key", ""},
        {kKey16, std::nullopt, "x", std::nullopt, "[Error] No input key", ""},
        {"zz", "", std::nullopt, std::nullopt, "[Error] No input key", ""},
        {"zz", kIv, "2", std::nullopt, "[Error] AES key (--key) is not hex text", ""},
        {kKey16, kIv, "2", std::nullopt, "[Error] XTS mode must be 0 or 1, not \"2\"", ""},
        {kKey16, kIv, "+1", std::nullopt, "[Error] XTS mode must be 0 or 1, not \"+1\"", ""},
        {kKey16, kIv, "one", std::nullopt, "[Error] XTS mode must be 0 or 1, not \"one\"", ""},
        {"2b7e151628aed2a6abf7158809cf4fzz", kIv, std::nullopt, std::nullopt, "[Error] AES key (--key) is not hex text", ""},
        {"2b7e151628aed2a6abf7158809cf4f", kIv, std::nullopt, std::nullopt, "[Error] Key length error", ""},
        {kKey16, kIv, "1", std::nullopt, "[Error] XTS mode key length error", ""},
        {kKey16, "0102030405060708090a0b0g00000000", std::nullopt, std::nullopt,
         "[Error] AES IV is not 32 hex digits: \"0102030405060708090a0b0g00000000\"", ""},
        {kKey16, kIv, std::nullopt, "0x78",
         "", "efuse data item 1: 16 bytes from offset 0x78 reach past the end of the 128-byte efuse map"},
    };
    for (const auto& c : cases) {
        Options o = user_options(c.key, c.iv, c.xtsmode);
        o.keyoffset = c.keyoffset;
        const auto s = qmtest::run_step([&] { qm::decode_user_data_settings(qm::user_data_request(o), chip("qm310")); });
        EXPECT_EQ(s.status, 1) << c.red << c.diag;
        // A red line, followed by its hint where it has one.
        const std::string red = c.red.empty() ? "" : "\x1b[31m" + c.red + "\x1b[39m";
        EXPECT_EQ(s.log.substr(0, s.log.find('\n')), red);
        EXPECT_EQ(s.diagnostic, c.diag);
        // The key is a secret: no message repeats it.
        if (c.key && c.key->size() > 2) {
            EXPECT_EQ((s.log + s.diagnostic).find(*c.key), std::string::npos);
        }
    }
}

}  // namespace
