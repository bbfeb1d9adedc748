// Efuse data file flow: pincode entry, file naming, dump, checking and
// protecting files. Files are built and opened with OpenSSL directly.
#include <gtest/gtest.h>

#include <deque>

#include "driver/efuse_file.h"
#include "efuse/test_efuse_file_openssl.h"
#include "libs/core/config.h"
#include "libs/core/errors.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qm::Bytes;
using qmtest::TempDir;

// Scripted console: keys come from a string, pauses are recorded, not slept.
struct FakeConsole {
    // Key codes waiting to be read, front first.
    std::deque<int> keys;
    // Every pause length asked for, in order, so tests can check waits without sleeping.
    std::vector<int> pauses;
    // Each character goes through unsigned char so bytes at or above 0x80 stay positive and cannot
    // match the -1 end marker.
    explicit FakeConsole(std::string typed = {}) { for (unsigned char c : typed) keys.push_back(c); }
    // Both callbacks capture `this`, so the FakeConsole must outlive the console it returns.
    qm::EfuseFileConsole console() {
        return {[this] {
                    // -1 signals end of input once the script is used up; get_password treats it
                    // as input ending before Enter.
                    if (keys.empty()) return -1;
                    int k = keys.front();
                    keys.pop_front();
                    return k;
                },
                [this](int s) { pauses.push_back(s); }};
    }
};

struct FlowResult {
    int status = 0;
    std::string out;
};

const Bytes& sec_key() { return qm::config().security_key; }
const Bytes& sec_iv() { return qm::config().security_iv; }

// Captures stdout around the whole flow. A RunExit becomes its status, and a normal return leaves
// status 0, so callers can check the printed lines either way.
FlowResult run_flow(const qm::Options& args, const std::string& path, FakeConsole& console) {
    FlowResult r;
    testing::internal::CaptureStdout();
    try {
        qm::deal_efuse_file(args, path, console.console());
    } catch (const qm::RunExit& e) {
        r.status = e.status();
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

Bytes sample_map(size_t n) {
    Bytes b(n);
    // Byte i is (i*7+3) mod 256, giving 03 0a 11 18 ..., the bytes the dump test expects.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// The flags are set as the string "true" only when requested. The pincode stays unset unless one
// is passed, which makes the flow prompt for it.
qm::Options options(bool dump, bool add, std::optional<std::string> pincode = std::nullopt) {
    qm::Options o;
    if (dump) o.dump_data = "true";
    if (add) o.add_pincode = "true";
    o.pincode = pincode;
    return o;
}

// Backspace and DEL each erase one character and echo "\b \b". Each kept character echoes '*'. CR
// or LF ends the entry and prints a newline. In the second case "12" plus three DELs erases two
// characters, the third DEL does nothing, and "3" is the entry.
TEST(GetPassword, EditingKeysAndEcho) {
    struct Case {
        std::string typed, entry, screen;
    } cases[] = {
        {"abc\bd\r", "abd", "P:***\b \b*\n"},
        {"12\x7f\x7f\x7f" "3\n", "3", "P:**\b \b\b \b*\n"},  // erase past the start does nothing
        {"\x01x\r", "\x01x", "P:**\n"},                      // control characters are kept
        {"\n", "", "P:\n"},
    };
    for (const auto& c : cases) {
        FakeConsole fake(c.typed);
        auto con = fake.console();
        testing::internal::CaptureStdout();
        std::string entry = qm::get_password("P:", con.read_key);
        std::string screen = testing::internal::GetCapturedStdout();
        EXPECT_EQ(entry, c.entry) << c.typed;
        EXPECT_EQ(screen, c.screen) << c.typed;
    }
}

// The script holds no Enter, so reading hits -1 and the run must stop with status 1 and say input
// ended.
TEST(GetPassword, InputEndingBeforeEnterEndsRunWithStatus1) {
    FakeConsole fake("1234");
    auto con = fake.console();
    testing::internal::CaptureStdout();
    try {
        qm::get_password("P:", con.read_key);
        ADD_FAILURE() << "no exit";
    } catch (const qm::RunExit& e) {
        EXPECT_EQ(e.status(), 1);
        EXPECT_NE(std::string(e.diagnostic()).find("standard input ended"), std::string::npos);
    }
    // Ends the capture started above, whichever way the call left.
    testing::internal::GetCapturedStdout();
}

// The last extension is replaced with "_pincode.bin", and names already ending in "pincode.bin"
// are kept. A dot in a directory name is not an extension ("out.d/efuse"). Only the final suffix
// goes, so "pincode.bin.bak" keeps "pincode.bin" as its stem.
TEST(EfuseRenameToPincodeBin, Names) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"efusedata.bin", "efusedata_pincode.bin"},
        {"out/efusedata.bin", "out/efusedata_pincode.bin"},
        {"out/efusedata_pincode.bin", "out/efusedata_pincode.bin"},
        {"out/mypincode.bin", "out/mypincode.bin"},
        {"out.d/efuse", "out.d/efuse_pincode.bin"},
        {"a.b.c", "a.b_pincode.bin"},
        {"pincode.bin.bak", "pincode.bin_pincode.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::efuse_rename_to_pincode_bin(c.in).string(), c.out) << c.in;
}

TEST(DumpBytearrayHex, SixteenBytesPerLineCrLf) {
    Bytes data(18);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
    testing::internal::CaptureStdout();
    qm::dump_bytearray_hex(data);
    std::string out = testing::internal::GetCapturedStdout();
    // Skips the stamp prefix up to "] - " so only the dump text is compared.
    auto body = out.substr(out.find("] - ") + 4);
    // 18 bytes give one full 16-byte line ending in CRLF and a last line of two bytes ending in a
    // bare LF.
    EXPECT_EQ(body,
              "dump data:\r\na0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af\r\n"
              "b0 b1\n");
}

TEST(DealEfuseFile, ProtectsPlainDataIntoPincodeName) {
    TempDir dir;
    // 4096 is the largest size still taken as plain data, so both ends of that range are covered.
    for (size_t n : {128u, 4096u}) {
        Bytes plain = sample_map(n);
        auto in = dir / "efusedata.bin";
        qmtest::write_bytes(in, plain);
        FakeConsole fake;
        auto r = run_flow(options(false, true, "12345678"), in.string(), fake);
        ASSERT_EQ(r.status, 0) << r.out;
        // A file of 4096 bytes or less is plain data: no decryption step.
        EXPECT_FALSE(qmtest::has_line(r.out, "Decrypt efuse data"));
        EXPECT_TRUE(qmtest::has_line(r.out, "Save efuse data to" + (dir / "efusedata_pincode.bin").string()));
        EXPECT_TRUE(qmtest::has_line(r.out, "All Success"));
        // The pincode given on the command line must never appear in the output.
        EXPECT_EQ(r.out.find("12345678"), std::string::npos);

        Bytes file = qmtest::read_bytes(dir / "efusedata_pincode.bin");
        // The protected file is a 4096-byte header followed by n data bytes. The header holds the
        // little-endian CRC32 of the plain data in bytes 0-3, the values 0 and 1 in bytes 4 and 5,
        // and zeros after that.
        ASSERT_EQ(file.size(), 4096 + n);
        EXPECT_EQ(file[4], 0);
        EXPECT_EQ(file[5], 1);
        EXPECT_TRUE(std::all_of(file.begin() + 6, file.begin() + 4096, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(qm::read_u32_le(file, 0), qm::crc32_of(plain));
        // Decrypting with the shared key, IV and pincode must give back the plain data exactly.
        EXPECT_EQ(qmtest::evp::unprotect(file, sec_key(), sec_iv(), "12345678"), plain);
        EXPECT_EQ(qmtest::read_bytes(in), plain);  // the input is left alone
    }
}

TEST(DealEfuseFile, SecurityLayerOnlyIsCheckedButNeverDumped) {
    TempDir dir;
    auto in = dir / "efusedata.bin";
    qmtest::write_bytes(in, qmtest::evp::protect(sample_map(512), sec_key(), sec_iv()));
    FakeConsole fake;
    // Dump is requested, but a file protected without a pincode is only decrypted and CRC-checked:
    // no dump lines, no save, and the directory still holds only the input.
    auto r = run_flow(options(true, false), in.string(), fake);
    EXPECT_EQ(r.status, 0);
    auto lines = qmtest::strip_stamps(r.out);
    EXPECT_EQ(lines, (std::vector<std::string>{"The efuse file:" + in.string(), "Decrypt efuse data",
                                               "Efuse crc check succeeded"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DealEfuseFile, DumpAndReprotectInPlaceWithPincodeOption) {
    TempDir dir;
    // The input name already ends in "pincode.bin", so the save goes back over the input itself.
    auto in = dir / "board_pincode.bin";
    Bytes plain = sample_map(32);
    Bytes original = qmtest::evp::protect(plain, sec_key(), sec_iv(), "00000042");
    qmtest::write_bytes(in, original);
    FakeConsole fake;
    auto r = run_flow(options(true, true, "00000042"), in.string(), fake);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(qmtest::has_line(r.out, "Efuse crc check succeeded"));
    // The first dump line is the first 16 bytes of sample_map, CRLF-terminated.
    EXPECT_NE(r.out.find("dump data:\r\n03 0a 11 18 1f 26 2d 34 3b 42 49 50 57 5e 65 6c\r\n"), std::string::npos);
    EXPECT_TRUE(qmtest::has_line(r.out, "Save efuse data to" + in.string()));
    // Same data, same pincode, same IV: the file is rewritten byte for byte.
    EXPECT_EQ(qmtest::read_bytes(in), original);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DealEfuseFile, PromptedPincodeIsAskedOnceAndReusedForProtection) {
    TempDir dir;
    auto in = dir / "efusedata.bin";
    Bytes plain = sample_map(128);
    qmtest::write_bytes(in, qmtest::evp::protect(plain, sec_key(), sec_iv(), "87654321"));
    // The first entry is the pincode. The second is "876544", then DEL, then "321", which edits to
    // the same eight digits, so the confirmation matches.
    FakeConsole fake("87654321\r876544\x7f" "321\n");
    auto r = run_flow(options(true, true), in.string(), fake);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Efuse is protected by pincode, please input 8 decimal digits:********\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Please input again:"), std::string::npos);
    // Only the decryption prompt and its confirmation appear. The separate new-pincode prompt is
    // never shown, because the entered pincode is reused to protect.
    EXPECT_EQ(r.out.find("Please input 8 decimal digits:"), std::string::npos);
    EXPECT_EQ(r.out.find("87654321"), std::string::npos);
    EXPECT_EQ(qmtest::evp::unprotect(qmtest::read_bytes(dir / "efusedata_pincode.bin"), sec_key(), sec_iv(),
                                     "87654321"),
              plain);
}

TEST(DealEfuseFile, PromptForNewPincodeOnPlainData) {
    TempDir dir;
    auto in = dir / "efuse";
    qmtest::write_bytes(in, sample_map(64));
    // Plain data has no pincode to reuse, so a new one is asked for and then confirmed. "efuse"
    // has no extension, so the output is "efuse_pincode.bin".
    FakeConsole fake("11112222\r11112222\r");
    auto r = run_flow(options(false, true), in.string(), fake);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Please input 8 decimal digits:********\nPlease input again:********\n"), std::string::npos);
    EXPECT_EQ(qmtest::evp::unprotect(qmtest::read_bytes(dir / "efuse_pincode.bin"), sec_key(), sec_iv(), "11112222"),
              sample_map(64));
}

TEST(DealEfuseFile, WrongPincodePausesThenFailsWithStatus1) {
    TempDir dir;
    auto in = dir / "efusedata.bin";
    qmtest::write_bytes(in, qmtest::evp::protect(sample_map(128), sec_key(), sec_iv(), "12345678"));
    FakeConsole fake;
    // The given pincode differs from the one used to protect by one digit, so the CRC check after
    // decryption fails.
    auto r = run_flow(options(true, true, "12345679"), in.string(), fake);
    EXPECT_EQ(r.status, 1);
    // A failed check pauses once for 10 before stopping; refused entries in the next test never
    // pause.
    EXPECT_EQ(fake.pauses, std::vector<int>{10});
    auto lines = qmtest::strip_stamps(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Efuse crc check failed");
    EXPECT_EQ(r.out.find("dump data:"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The first two pincodes are refused by format. The third case types two different entries. The
// fourth types a 7-digit entry twice. Every case ends with status 1 and no pause.
TEST(DealEfuseFile, RefusedOrMismatchedPincodeEndsWithStatus1) {
    struct Case {
        std::optional<std::string> pincode;
        std::string typed, message;
    } cases[] = {
        {"1234567", "", "Pincode must be exactly 8 decimal digits."},
        {"1234567a", "", "Pincode must be exactly 8 decimal digits."},
        {std::nullopt, "12345678\r12345670\r", "The twice input is not the same"},
        {std::nullopt, "1234567\r1234567\r", "Pincode must be exactly 8 decimal digits."},
    };
    TempDir dir;
    auto in = dir / "efusedata.bin";
    qmtest::write_bytes(in, qmtest::evp::protect(sample_map(128), sec_key(), sec_iv(), "12345678"));
    for (const auto& c : cases) {
        FakeConsole fake(c.typed);
        auto r = run_flow(options(true, true, c.pincode), in.string(), fake);
        EXPECT_EQ(r.status, 1) << c.typed;
        EXPECT_TRUE(qmtest::has_line(r.out, c.message)) << r.out;
        EXPECT_TRUE(fake.pauses.empty());
    }
    // After all four cases only the input remains, so none of the refusals wrote anything.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DealEfuseFile, BadFilesEndWithStatus1AndWriteNothing) {
    TempDir dir;
    Bytes truncated = qmtest::evp::protect(sample_map(128), sec_key(), sec_iv());
    // 4096 + 120 bytes: the data part is no longer a multiple of 16, which is the AES block size.
    truncated.resize(4096 + 120);
    struct Case {
        std::string name;
        std::optional<Bytes> content;  // absent: the file does not exist
        std::string diagnostic;
    } cases[] = {
        {"missing.bin", std::nullopt, "missing.bin"},
        {"truncated.bin", truncated, "not a multiple of 16"},
        {"odd.bin", Bytes(20, 1), "multiple of 16"},
        {"empty.bin", Bytes{}, "multiple of 16"},
    };
    for (const auto& c : cases) {
        auto in = dir / c.name;
        if (c.content) qmtest::write_bytes(in, *c.content);
        FakeConsole fake;
        try {
            // Capture starts inside try so both the normal and the RunExit path end it.
            testing::internal::CaptureStdout();
            qm::deal_efuse_file(options(false, true, "12345678"), in.string(), fake.console());
            testing::internal::GetCapturedStdout();
            ADD_FAILURE() << c.name << " accepted";
        } catch (const qm::RunExit& e) {
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(e.status(), 1);
            std::string diag = e.diagnostic();
            // The diagnostic must name the file as well as the reason.
            EXPECT_NE(diag.find(c.name), std::string::npos) << diag;
            EXPECT_NE(diag.find(c.diagnostic), std::string::npos) << diag;
        }
        // Checks the name the flow would have saved to, so a stopped run produced no output file.
        EXPECT_FALSE(fs::exists(qm::efuse_rename_to_pincode_bin(in))) << c.name;
    }
}

TEST(DealEfuseFile, MissingEdatafileInEndsWithStatus1) {
    FakeConsole fake;
    auto r = [&] {
        try {
            // No input path at all: the run stops with status 1 and names the --edatafile_in
            // option.
            qm::deal_efuse_file(options(true, false), std::nullopt, fake.console());
        } catch (const qm::RunExit& e) {
            return std::pair<int, std::string>(e.status(), e.diagnostic());
        }
        return std::pair<int, std::string>(0, "");
    }();
    EXPECT_EQ(r.first, 1);
    EXPECT_NE(r.second.find("--edatafile_in"), std::string::npos);
}

}  // namespace
