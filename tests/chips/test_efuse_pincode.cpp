// Efuse data file flow: pincode entry, file naming, dump, checking and
// protecting files. Files are built and opened with OpenSSL directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "support/test_log.h"
#include "libs/chips/efuse_pincode.h"
#include "libs/core/config.h"
#include "support/openssl_reference.h"
#include "support/run_step.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qm::Bytes;
using qmtest::TempDir;

// Scripted console: keys come from a string; the screen, the pauses and
// whether input was hidden while each key was read are recorded.
class FakeConsole : public qm::PincodeConsole {
public:
    // Each key is stored as unsigned char, so bytes above 0x7F read back as 128 to 255 and never
    // collide with the -1 end marker.
    explicit FakeConsole(std::string typed = {}) {
        for (unsigned char c : typed) keys_.push_back(c);
    }
    void hide_input(bool hidden) override { hidden_ = hidden; }
    int read_key() override {
        // Counts keys read while echo was on. The tests expect zero, which requires input to be
        // hidden before the first read_key.
        if (!hidden_) ++keys_read_shown;
        // Running out of scripted keys returns -1, which stands in for standard input ending.
        if (keys_.empty()) return -1;
        int k = keys_.front();
        keys_.pop_front();
        return k;
    }
    // Everything written accumulates, including the backspace-space-backspace erase sequences, so
    // tests compare the exact screen.
    void write(std::string_view text) override { screen += text; }
    // Pauses are recorded, not slept, so the wrong-pincode test runs at once and can check the
    // 10-second length.
    void pause_seconds(int seconds) override { pauses.push_back(seconds); }

    bool hidden() const { return hidden_; }
    std::string screen;
    std::vector<int> pauses;
    int keys_read_shown = 0;

private:
    std::deque<int> keys_;
    bool hidden_ = false;
};

// The protection is built once from default_config. Tests build and open files with the same key
// and IV through qmtest::evp, so those files match what the flow expects.
const qm::EfuseProtection kProtection = [] {
    const qm::Config c = qm::default_config();
    return qm::EfuseProtection{c.security_key, c.security_iv, c.security_source};
}();
const Bytes& sec_key() { return kProtection.key; }
const Bytes& sec_iv() { return kProtection.iv; }

// Each run gets a fresh TestContext, and run_step collects status, log and diagnostic even when
// the flow stops.
qmtest::StepOutcome run_flow(const qm::EfuseFileFlowSettings& s, FakeConsole& console) {
    return qmtest::run_step([&] {
        qmtest::TestContext ctx;
        qm::run_efuse_file_flow(ctx, s, kProtection, console);
    });
}

Bytes sample_map(size_t n) {
    Bytes b(n);
    // Byte i is (i*7+3) mod 256: 03, 0a, 11 and so on. For i=31 that is 220, or 0xdc, the last
    // byte in the dump of the in-place test.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

qm::EfuseFileFlowSettings flow(const fs::path& file, bool dump, bool add,
                               std::optional<std::string> pincode = std::nullopt) {
    // The field order is file, dump, add, pincode. An absent pincode makes the flow prompt on the
    // console.
    return {file, dump, add, std::move(pincode)};
}

size_t files_in(const fs::path& dir) {
    // Counts directory entries, so tests can show that nothing beyond the input was written.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Either \b or \x7f erases one character and writes "\b \b". \r or \n ends entry and writes a
// newline. In case two, "12" shows "**", two erases each write "\b \b", the third finds nothing
// and writes nothing, and "3" leaves the entry "3".
TEST(ReadHiddenEntry, EditingKeysAndEcho) {
    struct Case {
        std::string typed, entry, screen;
    } cases[] = {
        {"abc\bd\r", "abd", "P:***\b \b*\n"},
        {"12\x7f\x7f\x7f" "3\n", "3", "P:**\b \b\b \b*\n"},  // erase past the start does nothing
        {"\x01x\r", "\x01x", "P:**\n"},                      // control characters are kept
        {"\n", "", "P:\n"},
    };
    for (const auto& c : cases) {
        FakeConsole console(c.typed);
        EXPECT_EQ(qm::read_hidden_entry("P:", console), c.entry) << c.typed;
        EXPECT_EQ(console.screen, c.screen) << c.typed;
        EXPECT_EQ(console.keys_read_shown, 0) << "a key was read with echo on";
        EXPECT_FALSE(console.hidden()) << "input left hidden";
    }
}

// Four keys with no Enter: the fifth read returns -1. The step fails with status 1, yet the screen
// still gets its newline and input is shown again.
TEST(ReadHiddenEntry, InputEndingBeforeEnterFailsAndShowsInputAgain) {
    FakeConsole console("1234");
    const auto s = qmtest::run_step([&] { qm::read_hidden_entry("P:", console); });
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.diagnostic.find("standard input ended"), std::string::npos);
    EXPECT_EQ(console.screen, "P:****\n");
    EXPECT_FALSE(console.hidden());
}

TEST(PincodeProtectedPath, Names) {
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
    // As the cases show, names ending in "pincode.bin" are kept. Otherwise only the last extension
    // is dropped and "_pincode.bin" appended, and a dot in a directory name is not taken as an
    // extension.
    for (const auto& c : cases) EXPECT_EQ(qm::pincode_protected_path(c.in).string(), c.out) << c.in;
}

// Eighteen bytes make a full line of 16 and a line of two. Lines are joined by CRLF with no
// terminator after the last, and the whole dump is one log line.
TEST(LogHexDump, SixteenBytesPerLineCrLf) {
    Bytes data(18);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
    qmtest::CapturedLog log;
    qmtest::TestContext ctx;
    qm::log_hex_dump(ctx, data);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.text(),
              "dump data:\r\na0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af\r\n"
              "b0 b1");
}

// The plain input board_efuse.bin is not itself warned about. Only efusedata.bin and
// efusedata_raw.bin trigger the warnings, as the quiet first run shows.
TEST(EfuseFileFlow, WarnsOfTheUnprotectedFilesBesideTheProtectedOne) {
    TempDir dir;
    auto in = dir / "board_efuse.bin";
    qmtest::write_bytes(in, sample_map(128));
    FakeConsole console;
    auto quiet = run_flow(flow(in, false, true, "12345678"), console);
    ASSERT_EQ(quiet.status, 0) << quiet.log;
    EXPECT_EQ(quiet.log.find("[Warning]"), std::string::npos) << "nothing unprotected beside it";
    qmtest::write_bytes(dir / "efusedata.bin", sample_map(128));
    qmtest::write_bytes(dir / "efusedata_raw.bin", sample_map(128));
    // The console is reused, which is harmless because a pincode option is given and no key is
    // read.
    auto r = run_flow(flow(in, false, true, "12345678"), console);
    ASSERT_EQ(r.status, 0) << r.log;
    for (const char* name : {"efusedata.bin", "efusedata_raw.bin"})
        EXPECT_NE(r.log.find("[Warning] " + (dir / name).string() + " is still beside " +
                             (dir / "board_efuse_pincode.bin").string()),
                  std::string::npos)
            << r.log;
}

TEST(EfuseFileFlow, ProtectsPlainDataIntoPincodeName) {
    TempDir dir;
    // Both 128 and exactly 4096 bytes are taken as plain data, so the 4096 limit is inclusive.
    for (size_t n : {128u, 4096u}) {
        Bytes plain = sample_map(n);
        auto in = dir / "efusedata.bin";
        qmtest::write_bytes(in, plain);
        FakeConsole console;
        auto r = run_flow(flow(in, false, true, "12345678"), console);
        ASSERT_EQ(r.status, 0) << r.log << r.diagnostic;
        // A file of 4096 bytes or less is plain data: no decryption step.
        EXPECT_EQ(r.log, "The efuse file:" + in.string() + "\nEncrypt efuse data using pincode\nSave efuse data to" +
                             (dir / "efusedata_pincode.bin").string() + "\nAll Success\n[Warning] " + in.string() +
                             " is still beside " + (dir / "efusedata_pincode.bin").string() +
                             ": it opens without the pincode; move it off the build machine's shared places or delete "
                             "it to keep the pincode protection");

        Bytes file = qmtest::read_bytes(dir / "efusedata_pincode.bin");
        // The output is a 4096-byte header followed by n bytes of encrypted data. Both sizes are
        // multiples of 16, so the encrypted part is exactly n.
        ASSERT_EQ(file.size(), 4096 + n);
        EXPECT_EQ(file[4], 0);
        EXPECT_EQ(file[5], 1);
        EXPECT_TRUE(std::all_of(file.begin() + 6, file.begin() + 4096, [](uint8_t b) { return b == 0; }));
        // Bytes 0 to 3 hold the little-endian CRC32 of the plain data, not of the encrypted bytes.
        EXPECT_EQ(qm::read_u32_le(file, 0), qm::crc32_of(plain));
        EXPECT_EQ(qmtest::evp::unprotect(file, sec_key(), sec_iv(), "12345678"), plain);
        EXPECT_EQ(qmtest::read_bytes(in), plain);  // the input is left alone
    }
}

TEST(EfuseFileFlow, SecurityLayerOnlyIsCheckedButNeverDumped) {
    TempDir dir;
    auto in = dir / "efusedata.bin";
    qmtest::write_bytes(in, qmtest::evp::protect(sample_map(512), sec_key(), sec_iv()));
    FakeConsole console;
    // Dump is requested with add off. The log stops after the CRC line with no dump lines, and no
    // file is created.
    auto r = run_flow(flow(in, true, false), console);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.log, "The efuse file:" + in.string() + "\nDecrypt efuse data\nEfuse protection key and IV: the built-in pair (anyone with this tool can open the file)\nEfuse crc check succeeded");
    EXPECT_EQ(files_in(dir.path()), 1u);
}

// The name already ends in "_pincode.bin", so the protected path equals the input and the file is
// rewritten in place.
TEST(EfuseFileFlow, DumpAndReprotectInPlaceWithPincodeOption) {
    TempDir dir;
    auto in = dir / "board_pincode.bin";
    Bytes plain = sample_map(32);
    Bytes original = qmtest::evp::protect(plain, sec_key(), sec_iv(), "00000042");
    qmtest::write_bytes(in, original);
    FakeConsole console;
    auto r = run_flow(flow(in, true, true, "00000042"), console);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.log, "The efuse file:" + in.string() +
                         "\nDecrypt efuse data\nEfuse protection key and IV: the built-in pair (anyone with this tool can open the file)\nEfuse crc check succeeded\n"
                         "dump data:\r\n03 0a 11 18 1f 26 2d 34 3b 42 49 50 57 5e 65 6c\r\n"
                         "73 7a 81 88 8f 96 9d a4 ab b2 b9 c0 c7 ce d5 dc\n"
                         "Encrypt efuse data using pincode\nSave efuse data to" +
                         in.string() + "\nAll Success");
    // Same data, same pincode, same IV: the file is rewritten byte for byte.
    EXPECT_EQ(qmtest::read_bytes(in), original);
    EXPECT_EQ(files_in(dir.path()), 1u);
    // The given pincode option means the console is never written to.
    EXPECT_TRUE(console.screen.empty());
}

TEST(EfuseFileFlow, PromptedPincodeIsAskedOnceAndReusedForProtection) {
    TempDir dir;
    auto in = dir / "efusedata.bin";
    Bytes plain = sample_map(128);
    qmtest::write_bytes(in, qmtest::evp::protect(plain, sec_key(), sec_iv(), "87654321"));
    // The second entry "876544" loses its last character to \x7f and then gets "321", giving
    // "87654321", which matches the first entry.
    FakeConsole console("87654321\r876544\x7f" "321\n");
    auto r = run_flow(flow(in, true, true), console);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(console.screen,
              "Efuse is protected by pincode, please input 8 decimal digits:********\n"
              "Please input again:******\b \b***\n");
    // The typed pincode never appears in the log.
    EXPECT_EQ(r.log.find("87654321"), std::string::npos);
    EXPECT_EQ(qmtest::evp::unprotect(qmtest::read_bytes(dir / "efusedata_pincode.bin"), sec_key(), sec_iv(),
                                     "87654321"),
              plain);
}

TEST(EfuseFileFlow, PromptForNewPincodeOnPlainData) {
    TempDir dir;
    auto in = dir / "efuse";
    qmtest::write_bytes(in, sample_map(64));
    // On plain data the first prompt lacks the "protected by pincode" wording, as the expected
    // screen shows.
    FakeConsole console("11112222\r11112222\r");
    auto r = run_flow(flow(in, false, true), console);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(console.screen, "Please input 8 decimal digits:********\nPlease input again:********\n");
    EXPECT_EQ(qmtest::evp::unprotect(qmtest::read_bytes(dir / "efuse_pincode.bin"), sec_key(), sec_iv(), "11112222"),
              sample_map(64));
}

TEST(EfuseFileFlow, WrongPincodePausesThenFails) {
    TempDir dir;
    auto in = dir / "efusedata.bin";
    qmtest::write_bytes(in, qmtest::evp::protect(sample_map(128), sec_key(), sec_iv(), "12345678"));
    FakeConsole console;
    // The pincode differs only in its last digit, yet the CRC check fails. The flow records a
    // single 10-second pause and writes nothing.
    auto r = run_flow(flow(in, true, true, "12345679"), console);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(console.pauses, std::vector<int>{10});
    EXPECT_EQ(r.log, "The efuse file:" + in.string() + "\nDecrypt efuse data\nEfuse protection key and IV: the built-in pair (anyone with this tool can open the file)\nEfuse crc check failed");
    EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(EfuseFileFlow, RefusedOrMismatchedPincodeFails) {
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
        FakeConsole console(c.typed);
        auto r = run_flow(flow(in, true, true, c.pincode), console);
        EXPECT_EQ(r.status, 1) << c.typed;
        // A plain line, the last of the log.
        EXPECT_EQ(r.log, "The efuse file:" + in.string() + "\nDecrypt efuse data\nEfuse protection key and IV: the built-in pair (anyone with this tool can open the file)\n" + c.message);
        // Every case here fails before any CRC check, with no pause. A pincode of the wrong length
        // or with a non-digit is refused whether given as an option or typed.
        EXPECT_TRUE(console.pauses.empty());
    }
    EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(EfuseFileFlow, BadFilesFailAndWriteNothing) {
    TempDir dir;
    Bytes truncated = qmtest::evp::protect(sample_map(128), sec_key(), sec_iv());
    // 4096+120 is not a multiple of 16, since 120 is 7*16+8.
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
        // The missing case writes nothing, so the path does not exist when the flow runs.
        if (c.content) qmtest::write_bytes(in, *c.content);
        FakeConsole console;
        auto r = run_flow(flow(in, false, true, "12345678"), console);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.diagnostic.find(in.string()), std::string::npos) << r.diagnostic;
        EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
        // No case creates the protected output path.
        EXPECT_FALSE(fs::exists(qm::pincode_protected_path(in))) << c.name;
    }
}

}  // namespace
