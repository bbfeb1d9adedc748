// The efuse data file: writer and reader against files made and opened with
// OpenSSL directly, both layers, wrong keys and pincodes, and hostile sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/test_log.h"
#include "libs/formats/efuse_data_file.h"
#include "support/openssl_reference.h"
#include "support/run_step.h"

namespace {

using qm::Bytes;
using qm::ByteView;

// Key and IV shared by the code under test and the OpenSSL reference builders, so any byte that
// differs between them comes from the format code rather than from the inputs.
const qm::EfuseProtection kSec = {qm::bytes_from_hex("000102030405060708090a0b0c0d0e0f"),
                                  qm::bytes_from_hex("a0a1a2a3a4a5a6a7a8a9aaab00000000"), ""};

// Fills the map with content that is not constant: byte i is (i * 5 + 1) cut to eight bits, so it
// runs 1, 6, 11, ... and wraps at i = 51, where 256 becomes 0. A block that is misplaced or
// decrypted wrongly therefore changes the result.
Bytes sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 5 + 1);
    return b;
}

// Builds a pincode source that returns the same digits on every call and, when asked is given,
// counts the calls so a test can check how often the reader prompted. The digits pointer is
// captured rather than the text, so it must outlive the source; every caller here passes a string
// literal or a loop variable pointing to one.
qm::PincodeSource pincode(const char* digits, int* asked = nullptr) {
    return [digits, asked] {
        if (asked) ++*asked;
        return std::string(digits);
    };
}

// The writer must equal, byte for byte, a file built directly with OpenSSL, with and without the
// pincode layer. All three sizes are multiples of 16, and the expected size 4096 + n shows a
// 4096-byte header followed by a payload as long as the map, with no padding. Byte 5 is the
// pincode flag, 0 or 1; bytes 0 to 3 hold the stored CRC, which ReadsEveryForm reads back as a
// little-endian u32.
TEST(EfuseDataFileWriter, MatchesAnIndependentBuildOfBothForms) {
    for (size_t n : {16u, 128u, 512u}) {
        SCOPED_TRACE(n);
        const Bytes map = sample(n);
        const Bytes secured = qm::write_efuse_data_file(map, "f", kSec);
        EXPECT_EQ(secured, qmtest::evp::protect(map, kSec.key, kSec.iv));
        EXPECT_EQ(secured[5], 0);
        const Bytes locked = qm::write_efuse_data_file(map, "f", kSec, pincode("31415926"));
        EXPECT_EQ(locked, qmtest::evp::protect(map, kSec.key, kSec.iv, "31415926"));
        EXPECT_EQ(locked[5], 1);
        // Checked before the header scan so that locked.begin() + 4096 stays inside the vector.
        ASSERT_EQ(locked.size(), 4096 + n);
        // Nothing but the CRC and the flag in the header.
        EXPECT_TRUE(std::all_of(locked.begin() + 6, locked.begin() + 4096, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(locked[4], 0);
    }
}

// Reads one map in four forms. A plain file comes back unchanged, including one exactly 4096 bytes
// long, so a file of header size is not taken for an empty protected one. Protected forms come
// back decrypted, and the pincode source is called exactly once, only for the pincode form.
TEST(EfuseDataFileReader, ReadsEveryForm) {
    qmtest::TestContext ctx;
    const Bytes map = sample(128);
    struct Case {
        const char* name;
        Bytes file;
        bool protected_form, pincode_layer;
    } cases[] = {
        {"plain", map, false, false},
        {"plain_of_4096_bytes", sample(4096), false, false},
        {"security", qmtest::evp::protect(map, kSec.key, kSec.iv), true, false},
        {"pincode", qmtest::evp::protect(map, kSec.key, kSec.iv, "00000042"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        qmtest::CapturedLog log;
        const auto content = qm::read_efuse_data_file(ctx, c.file, "f", kSec, pincode("00000042", &asked));
        EXPECT_EQ(content.map, c.protected_form ? map : c.file);
        EXPECT_EQ(content.protected_form, c.protected_form);
        EXPECT_EQ(content.pincode_layer, c.pincode_layer);
        EXPECT_TRUE(content.crc_ok);
        EXPECT_EQ(asked, c.pincode_layer ? 1 : 0);
        // Protected forms print exactly these two lines; plain files print nothing.
        EXPECT_EQ(log.text(), c.protected_form ? "Decrypt efuse data\nEfuse protection key and IV: the built-in pair (anyone with this tool can open the file)" : "");
        if (c.protected_form) {
            EXPECT_EQ(content.stored_crc, qm::read_u32_le(c.file, 0));
        }
    }
}

TEST(EfuseDataFileReader, RoundTripsWhatTheWriterMade) {
    qmtest::TestContext ctx;
    const Bytes map = sample(512);
    for (bool with_pincode : {false, true}) {
        // The writer gets nullptr when no pincode is wanted, while the reader is always handed a
        // source, so pincode_layer must follow the file rather than whether a source was passed.
        const Bytes file = qm::write_efuse_data_file(map, "f", kSec, with_pincode ? pincode("12345678") : nullptr);
        qmtest::CapturedLog log;
        const auto content = qm::read_efuse_data_file(ctx, file, "f", kSec, pincode("12345678"));
        EXPECT_EQ(content.map, map);
        EXPECT_TRUE(content.crc_ok);
        EXPECT_EQ(content.pincode_layer, with_pincode);
    }
}

// A wrong key or pincode is found only by the CRC; without a pincode source
// the pincode layer stays on and the map counts as not checked.
TEST(EfuseDataFileReader, WrongKeysShowAsCrcMismatch) {
    qmtest::TestContext ctx;
    const Bytes map = sample(128);
    const Bytes locked = qmtest::evp::protect(map, kSec.key, kSec.iv, "12345678");
    qm::EfuseProtection other = kSec;
    // Flipping one bit of the first key byte is enough to make decryption give a different map.
    other.key[0] ^= 0x01;
    qmtest::CapturedLog log;
    // The pincode differs from the one used to build the file only in its last digit.
    EXPECT_FALSE(qm::read_efuse_data_file(ctx, locked, "f", kSec, pincode("12345679")).crc_ok);
    EXPECT_FALSE(qm::read_efuse_data_file(ctx, locked, "f", other, pincode("12345678")).crc_ok);
    // Security layer only, opened with the altered key and no pincode source.
    EXPECT_FALSE(qm::read_efuse_data_file(ctx, qmtest::evp::protect(map, kSec.key, kSec.iv), "f", other).crc_ok);

    // With no pincode source the reader cannot open the inner layer: the flag stays set, no map is
    // returned and the CRC counts as failed.
    const auto still_locked = qm::read_efuse_data_file(ctx, locked, "f", kSec);
    EXPECT_TRUE(still_locked.pincode_layer);
    EXPECT_FALSE(still_locked.crc_ok);
    EXPECT_TRUE(still_locked.map.empty());

    // A stored CRC that does not match a correctly decrypted map.
    Bytes bad_crc = qmtest::evp::protect(map, kSec.key, kSec.iv);
    // Byte 2 lies inside the stored CRC (bytes 0 to 3), so the payload still decrypts to the map
    // while the check fails.
    bad_crc[2] ^= 0x40;
    const auto content = qm::read_efuse_data_file(ctx, bad_crc, "f", kSec);
    EXPECT_EQ(content.map, map);
    EXPECT_FALSE(content.crc_ok);
}

TEST(EfuseDataFileReader, TruncatedOrMisshapenFilesAreErrorsNamingTheFile) {
    qmtest::TestContext ctx;
    const Bytes secured = qmtest::evp::protect(sample(128), kSec.key, kSec.iv);
    // Payload lengths after the 4096-byte header are 1, 15, 120 and 127, none a multiple of 16;
    // each file is a prefix of the 4224-byte secured file.
    for (size_t len : {4097u, 4096u + 15, 4096u + 120, 4096u + 127}) {
        SCOPED_TRACE(len);
        const Bytes cut(secured.begin(), secured.begin() + static_cast<long>(len));
        int asked = 0;
        const auto s =
            qmtest::run_step([&] { qm::read_efuse_data_file(ctx, cut, "dir/efusedata.bin", kSec, pincode("1", &asked)); });
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.diagnostic, "dir/efusedata.bin: encrypted efuse data is " + std::to_string(len - 4096) +
                                    " bytes, not a multiple of 16 (file truncated or not an efuse data file)");
        EXPECT_EQ(asked, 0) << "a pincode was asked for a file that cannot be read";
    }
}

TEST(EfuseDataFile, PincodeMustBeEightDigits) {
    qmtest::TestContext ctx;
    const Bytes map = sample(16);
    const Bytes locked = qmtest::evp::protect(map, kSec.key, kSec.iv, "12345678");
    // Seven digits, a trailing space, nine digits, a letter, the empty string and a full-width
    // first digit; the last must fail even though it is a digit, because it is outside ASCII.
    for (const char* bad : {"1234567", "12345678 ", "123456789", "1234567a", "", "１2345678"}) {
        SCOPED_TRACE(bad);
        // Both the writer and the reader of a pincode-locked file must reject each value with
        // status 1.
        for (const auto& step : {std::function<void()>([&] { qm::write_efuse_data_file(map, "f", kSec, pincode(bad)); }),
                                 std::function<void()>([&] { qm::read_efuse_data_file(ctx, locked, "f", kSec, pincode(bad)); })}) {
            const auto s = qmtest::run_step(step);
            EXPECT_EQ(s.status, 1);
            // A plain line (not red), the last of the log.
            const std::string line = "Pincode must be exactly 8 decimal digits.";
            ASSERT_GE(s.log.size(), line.size());
            EXPECT_EQ(s.log.substr(s.log.size() - line.size()), line);
            // Looks for the start of any ANSI escape sequence anywhere in the log, not only on the
            // last line.
            EXPECT_EQ(s.log.find("\x1b["), std::string::npos);
        }
    }
}

// The pincode layer alone: AES-256-CBC keyed by SHA-256 of the digits, with
// the security IV.
TEST(EfuseDataFile, PincodeLayerIsAes256CbcUnderTheDigitsDigest) {
    const Bytes data = sample(64);
    const Bytes enc = qm::encrypt_pincode_layer(data, "12345678", kSec.iv);
    EXPECT_EQ(enc, qmtest::evp::run_cipher(EVP_aes_256_cbc(), qmtest::evp::pincode_key("12345678"), kSec.iv, data, true));
    EXPECT_EQ(qm::decrypt_pincode_layer(enc, "12345678", kSec.iv), data);
    // The call with the wrong pincode is expected to return rather than throw, giving bytes that
    // differ from the input; the CRC is left to notice the mismatch.
    EXPECT_NE(qm::decrypt_pincode_layer(enc, "12345679", kSec.iv), data);
}

TEST(EfuseDataFileWriter, RefusesMapsThatCannotBeProtected) {
    // 0 is empty, while 20 and 129 are not multiples of 16; the diagnostic must name the output
    // path and the size.
    for (size_t n : {0u, 20u, 129u}) {
        const auto s = qmtest::run_step([&] { qm::write_efuse_data_file(Bytes(n, 1), "out/e.bin", kSec, pincode("12345678")); });
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.diagnostic, "out/e.bin: efuse data is " + std::to_string(n) +
                                    " bytes; pincode protection needs a non-empty multiple of 16 bytes");
    }
}

}  // namespace
