// User data encryption in place: AES-CTR and the XTS scheme, checked against
// OpenSSL directly, and the refusals that must leave the file untouched.
#include <gtest/gtest.h>

#include "driver/user_data.h"
#include "efuse/test_efuse_file_openssl.h"
#include "libs/core/errors.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qm::Bytes;
using qmtest::TempDir;

// The IV goes to the program as hex and, decoded, to OpenSSL, so both sides start from the same 16
// bytes; the XTS test below uses only its first twelve bytes.
constexpr const char* kIv = "0102030405060708090a0b0c00000000";
// One key per AES size: 16, 24 and 32 bytes, written as 32, 48 and 64 hex digits. The refusal
// cases build their short and malformed keys from the 16-byte one by cutting or replacing its last
// two digits.
constexpr const char* kKey16 = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kKey24 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
constexpr const char* kKey32 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Byte i is (i * 13 + 5) mod 256, so bytes 0, 1 and 20 are 5, 18 and 9. The plaintext is not
// constant, so a wrong keystream cannot pass unnoticed.
Bytes sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

// An absent optional stands for an option not given, which is not the same as an empty string; the
// refusal table checks both for --iv.
qm::Options user_options(const std::string& file, std::optional<std::string> key, std::optional<std::string> iv,
                         std::optional<std::string> xtsmode = std::nullopt) {
    qm::Options o;
    o.datafile = file;
    o.key = std::move(key);
    o.iv = std::move(iv);
    o.xtsmode = std::move(xtsmode);
    return o;
}

// Runs the encryption half; returns the exit status (0 when it returned).
int encrypt(const qm::Options& o, std::string* out = nullptr, std::string* diag = nullptr) {
    int status = 0;
    // Stdout is captured so that callers can search the coloured log lines. GetCapturedStdout sits
    // after the try so it runs on both the normal path and the RunExit path.
    testing::internal::CaptureStdout();
    try {
        qm::encrypt_user_data_file(o);
    } catch (const qm::RunExit& e) {
        status = e.status();
        if (diag) *diag = e.diagnostic();
    }
    std::string captured = testing::internal::GetCapturedStdout();
    if (out) *out = captured;
    return status;
}

// Each case encrypts the file in place and then decrypts it with OpenSSL AES-CTR of the same key
// size and IV. A match proves mode, key and IV handling, and the equal size proves there is no
// padding. xtsmode "0" must behave exactly like no xtsmode at all.
TEST(EncryptUserData, CtrForEveryKeySizeKeepsLength) {
    TempDir dir;
    struct Case {
        const char* key;
        size_t len;
        std::optional<std::string> xtsmode;
    } cases[] = {{kKey16, 5, std::nullopt}, {kKey16, 37, "0"}, {kKey24, 16, std::nullopt},
                 {kKey32, 100, "0"},       {kKey16, 0, std::nullopt}};
    for (const auto& c : cases) {
        auto file = dir / "user.bin";
        Bytes plain = sample(c.len);
        qmtest::write_bytes(file, plain);
        ASSERT_EQ(encrypt(user_options(file.string(), c.key, kIv, c.xtsmode)), 0) << c.key;
        Bytes enc = qmtest::read_bytes(file);
        ASSERT_EQ(enc.size(), c.len);
        // The OpenSSL cipher is chosen from the decoded key length, 16, 24 or 32 bytes, so each
        // case checks its own AES size.
        Bytes key = qm::hexstr_to_bytearray(c.key);
        EXPECT_EQ(qmtest::evp::run_cipher(qmtest::evp::aes_ctr(key.size()), key, qm::hexstr_to_bytearray(kIv), enc,
                                          false),
                  plain)
            << c.key << " " << c.len;
        // An empty file encrypts to an empty file, which equals its plaintext, so only non-empty
        // cases can check that the bytes changed.
        if (c.len) {
            EXPECT_NE(enc, plain);
        }
    }
}

// The lengths are 64 (two whole 32-byte units), 48 (one unit plus a 16-byte rest) and 16 (one
// block). EVP_aes_128_xts takes a 32-byte key, which is why the refusal cases reject 16- and
// 24-byte keys in XTS mode.
TEST(EncryptUserData, XtsUnitsUseUnitNumberAndFirstTwelveIvBytes) {
    TempDir dir;
    Bytes key = qm::hexstr_to_bytearray(kKey32);
    Bytes iv = qm::hexstr_to_bytearray(kIv);
    for (size_t len : {64u, 48u, 16u}) {
        auto file = dir / "user.bin";
        Bytes plain = sample(len);
        qmtest::write_bytes(file, plain);
        ASSERT_EQ(encrypt(user_options(file.string(), kKey32, kIv, "1")), 0);
        // Unit n: tweak n (u32 LE) followed by IV bytes 0-11; a 16-byte rest is
        // the first block of the next unit, i.e. a one-block XTS data unit.
        Bytes expected;
        // Units are 32 bytes long. For len 48 the units start at 0 (n = 0, 32 bytes) and at 32 (n
        // = 1, 16 bytes).
        for (size_t at = 0, n = 0; at < len; at += 32, ++n) {
            // For n = 1 the tweak begins 01 00 00 00 and goes on with 01 02 ... 0c from kIv.
            Bytes tweak = qm::int_to_4bytearray_l(static_cast<long long>(n));
            tweak.insert(tweak.end(), iv.begin(), iv.begin() + 12);
            size_t unit = std::min<size_t>(32, len - at);
            qm::append(expected, qmtest::evp::run_cipher(EVP_aes_128_xts(), key, tweak,
                                                         qm::ByteView(plain).subspan(at, unit), true));
        }
        EXPECT_EQ(qmtest::read_bytes(file), expected) << len;
    }
}

TEST(EncryptUserData, RefusalsLeaveTheFileUntouched) {
    struct Case {
        std::optional<std::string> key, iv, xtsmode;
        size_t len;
        std::string red;   // red log message, or empty
        std::string diag;  // part of the diagnostic, or empty
    } cases[] = {
        {std::nullopt, kIv, std::nullopt, 16, "[Error] No input key", ""},
        {kKey16, std::nullopt, std::nullopt, 16, "[Error] No input key", ""},
        {kKey16, "", std::nullopt, 16, "[Error] No input key", ""},
        {"2b7e151628aed2a6abf7158809cf4f", kIv, std::nullopt, 16, "[Error] Key length error", ""},
        {kKey16, kIv, "1", 64, "[Error] XTS mode key length error", ""},
        {kKey24, kIv, "1", 64, "[Error] XTS mode key length error", ""},
        {"2b7e151628aed2a6abf7158809cf4fzz", kIv, std::nullopt, 16, "", "--key: not valid hexadecimal"},
        {kKey16, "0102030405060708090a0b0g00000000", std::nullopt, 16, "", "--iv: not valid hexadecimal"},
        {kKey32, "0102030405060708090a0b0g00000000", "1", 64, "", "--iv: not valid hexadecimal"},
        {kKey16, kIv, "one", 16, "", "--xtsmode: 'one' is not a decimal number"},
        {kKey16, kIv, "2", 16, "", "--xtsmode: 2 is not a mode"},
        {kKey32, kIv, "1", 40, "", "XTS mode encrypts whole 16-byte blocks"},
    };
    // One directory serves all cases. The file is rewritten before each case, so every refusal is
    // checked against its own plaintext.
    TempDir dir;
    for (const auto& c : cases) {
        auto file = dir / "user.bin";
        Bytes plain = sample(c.len);
        qmtest::write_bytes(file, plain);
        std::string out, diag;
        // Every refusal ends with status 1, whether it is reported as a red log line or as a
        // diagnostic.
        EXPECT_EQ(encrypt(user_options(file.string(), c.key, c.iv, c.xtsmode), &out, &diag), 1) << c.red << c.diag;
        if (!c.red.empty()) {
            // \x1b[31m and \x1b[39m are the ANSI codes for a red foreground and the default one,
            // so the whole message must appear coloured.
            EXPECT_NE(out.find("\x1b[31m" + c.red + "\x1b[39m"), std::string::npos) << out;
        }
        if (!c.diag.empty()) {
            EXPECT_NE(diag.find(c.diag), std::string::npos) << diag;
        }
        // A refusal must come before any write. This includes a 40-byte file in XTS mode, which is
        // two and a half 16-byte blocks.
        EXPECT_EQ(qmtest::read_bytes(file), plain) << c.red << c.diag;
        // The key is a secret: no diagnostic repeats it.
        if (c.key) {
            EXPECT_EQ(diag.find(*c.key), std::string::npos);
        }
    }
}

// A missing data file ends with status 1 and a diagnostic that names its path, and the run must
// not create that file.
TEST(EncryptUserData, UnreadableDataFileEndsWithStatus1NamingIt) {
    TempDir dir;
    std::string diag;
    auto missing = (dir / "nothere.bin").string();
    EXPECT_EQ(encrypt(user_options(missing, kKey16, kIv), nullptr, &diag), 1);
    EXPECT_NE(diag.find(missing), std::string::npos) << diag;
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
