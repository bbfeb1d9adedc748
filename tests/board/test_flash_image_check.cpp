// Whole-flash dump: checks, log lines and the files written into the current
// directory, on images built by hand in test_partition_dump_fixture.h.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "libs/core/bytes.h"
#include "libs/board/flash_image_check.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "board/flash_image_fixture.h"
#include "support/test_support.h"

namespace {

using namespace dumpfx;
namespace fs = std::filesystem;
using qmtest::read_bytes;
using qmtest::TempDir;
using qmtest::write_bytes;

// Formats bytes as b'<hex>', the form the expected hash and CRC lines below use.
std::string hex(ByteView b) { return "b'" + qm::bytes_to_hex(b) + "'"; }

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Names are collected into a set, so comparisons ignore listing order.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Runs the checker inside a fresh working directory, capturing its log.
class DumpTest : public ::testing::Test {
protected:
    // Each test runs in its own work directory inside a temporary one, because the checker writes
    // its outputs into the current directory. The parent then holds only "work", so a file written
    // outside it can be detected.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        work_ = tmp_.path() / "work";
        fs::create_directory(work_);
        fs::current_path(work_);
    }
    // Switches back before the fixture's members, tmp_ among them, are destroyed.
    void TearDown() override { fs::current_path(old_cwd_); }

    // Dumps `flash` (saved as whole_flash_data.bin) and returns the log lines.
    std::vector<std::string> dump(const std::string& chip, ByteView flash, bool* result = nullptr) {
        // The input lies in the directory the outputs go to, which is why written() leaves it out.
        write_bytes(work_ / "whole_flash_data.bin", flash);
        return run(chip, [&](qm::FlashImageChecker& k) { return k.dump_partition("whole_flash_data.bin"); }, result);
    }
    // Runs `f` on `checker` and returns the lines of its report, as the log
    // would show them.
    template <typename F>
    std::vector<std::string> run(qm::FlashImageChecker& checker, F&& f, bool* result = nullptr) {
        // This log is live while f runs, so any line the checker sent to the log would show up in
        // it.
        qm::MemoryLog log;
        bool r = f(checker);
        // The checker tells nothing itself: its lines are in its report.
        EXPECT_TRUE(log.lines().empty()) << log.text();
        std::vector<std::string> lines;
        // Only the text of each report line is kept.
        for (const qm::LogLine& l : checker.report().lines) lines.push_back(l.text);
        // result is optional; callers that need only the lines pass nothing.
        if (result) *result = r;
        return lines;
    }
    template <typename F>
    std::vector<std::string> run(const std::string& chip, F&& f, bool* result = nullptr) {
        // A fresh checker per call. Tests that need several calls on one checker build it
        // themselves and use the overload above.
        qm::FlashImageChecker checker(qm::chip_named(chip));
        return run(checker, std::forward<F>(f), result);
    }
    // Files the dump wrote (the input file left out).
    std::set<std::string> written() {
        auto names = files_in(work_);
        names.erase("whole_flash_data.bin");
        return names;
    }

    TempDir tmp_;
    fs::path work_;
    fs::path old_cwd_;
};

// One row of the parameterised dump: chip, and the sign and encrypt values written into the
// firmware header's flags.
struct ChipCase {
    const char* chip;
    int fw_sign;
    int fw_encrypt;
};
// Lets gtest print the parameter readably in failure messages.
void PrintTo(const ChipCase& c, std::ostream* os) {
    *os << c.chip << " sign " << c.fw_sign << " encrypt " << c.fw_encrypt;
}

class WholeFlashDump : public DumpTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(WholeFlashDump, ChecksEverythingAndWritesEachPart) {
    const ChipCase& c = GetParam();
    // The fixture lays out boot2 at 0, table copies at 0xE000 and 0xF000, FW at 0x10000 and media
    // at 0x14000, in a 0x16000-byte image.
    WholeFlash w = make_whole_flash(c.chip, c.fw_sign, c.fw_encrypt);
    bool ok = false;
    auto lines = dump(c.chip, w.bytes, &ok);
    EXPECT_TRUE(ok);

    EXPECT_EQ(written(), (std::set<std::string>{"boot2_with_header.bin", "partition.bin", "FW.bin",
                                                "FW_with_header.bin", "media.bin"}));
    EXPECT_EQ(read_bytes("boot2_with_header.bin"), w.boot2);
    // partition.bin holds the whole region from 0xE000 up to 0x10000, both copies and the 0xFF
    // between them, not just the table bytes.
    EXPECT_EQ(read_bytes("partition.bin"), Bytes(w.bytes.begin() + 0xE000, w.bytes.begin() + 0x10000));
    EXPECT_EQ(read_bytes("FW.bin"), w.fw_image);
    EXPECT_EQ(read_bytes("FW_with_header.bin"), w.fw);
    // media is cut to its max_len0 of 0x1000, though 0x2000 pattern bytes were placed at its
    // address.
    EXPECT_EQ(read_bytes("media.bin"), w.media);

    // The hash shown for the firmware covers the IV block when encrypted.
    Geometry g = geometry_of(c.chip);
    Bytes fw_hash_input;
    if (c.fw_encrypt) {
        // The IV block follows the header, and also the 140 bytes of key and signature blocks when
        // signed. It is 16 IV bytes plus a 4-byte CRC, 20 bytes in all.
        size_t iv_at = g.len + (c.fw_sign ? 140 : 0);
        fw_hash_input.assign(w.fw.begin() + iv_at, w.fw.begin() + iv_at + 20);
    }
    fw_hash_input.insert(fw_hash_input.end(), w.fw_image.begin(), w.fw_image.end());
    // boot2's image starts at its image offset 0x1000.
    Bytes boot2_image(w.boot2.begin() + 0x1000, w.boot2.end());
    Bytes table = make_table(w.entries);

    // Worked values: "Boot2 len = 9029" is 0x2345 and "Len = 7984" is 0x1F30. "Max size = 12288"
    // is FW's max_len0 of 0x3000. The separator is 39 dashes. media is a raw entry, so it has no
    // image lines.
    std::vector<std::string> expected = {
        "Bootheader crc correct",
        "File len = " + std::to_string(w.bytes.size()),
        "Boot2 sign = 0",
        "Boot2 encrypt = 0",
        "Boot2 offset = 4096",
        "Boot2 len = 9029",
        "Boot2 hash = " + hex(sha256(boot2_image)),
        "Boot2 hash correct",
        "Partition magic:b'51585054'",
        "Partition version:0",
        "Partition entry count:2",
        "Partition age:0",
        "Partition table crc32:" + hex(ByteView(table).subspan(12, 4)),
        "Partition entry crc32:" + hex(ByteView(table).last(4)),
        std::string(39, '-'),
        "Partition name:FW",
        "Partition start_addr0:0x10000",
        "Partition start_addr1:0x20000",
        "Partition max_len0:0x3000",
        "Partition max_len1:0x3000",
        "Partition length:0x1f30",
        "Partition age:3",
        "FW",
        "sign = " + std::to_string(c.fw_sign),
        "encrypt = " + std::to_string(c.fw_encrypt),
        "offset = 4096",
        "Len = 7984",
        "Hash = " + hex(sha256(fw_hash_input)),
        "Max size = 12288",
        "Image hash correct",
        "Create FW.bin",
        std::string(39, '-'),
        "Partition name:media",
        "Partition start_addr0:0x14000",
        "Partition start_addr1:0x0",
        "Partition max_len0:0x1000",
        "Partition max_len1:0x0",
        "Partition length:0x0",
        "Partition age:0",
        "media",
        "Create media.bin",
    };
    // A signed image gets its signature checked, after its other lines.
    if (c.fw_sign) {
        auto at = std::find(expected.begin(), expected.end(), "Create FW.bin");
        // Goes right after "Create FW.bin": the signature is checked after the file is written.
        expected.insert(at + 1, "Image signature correct (P-256/SHA-256)");
    }
    EXPECT_EQ(lines, expected);
}

TEST_F(DumpTest, AFlippedSignatureByteFailsTheCheck) {
    WholeFlash w = make_whole_flash("qm530", 1, 1);
    // r||s of the signature starts after the 256-byte qm530 header, the 68-byte key block and the
    // 4-byte length field of the signature block.
    const size_t sig_at = kFwAt + 256 + 68 + 4;
    // Flips one bit inside r.
    w.bytes[sig_at + 5] ^= 1;
    // The block CRC made good again: only the signature itself is wrong.
    Bytes block(w.bytes.begin() + static_cast<std::ptrdiff_t>(sig_at - 4),
                w.bytes.begin() + static_cast<std::ptrdiff_t>(sig_at + 64));
    // The CRC covers the length field and r||s, 68 bytes from sig_at - 4, and is stored right
    // after them at sig_at + 64.
    put(w.bytes, sig_at + 64, crc_le(block));
    bool passed = true;
    auto lines = dump("qm530", w.bytes, &passed);
    EXPECT_FALSE(passed);
    // The hash still passes because the signature bytes lie outside the hashed IV block and
    // payload. The signature error is searched for only after that line.
    auto hash_ok = std::find(lines.begin(), lines.end(), "Image hash correct");
    ASSERT_NE(hash_ok, lines.end());
    EXPECT_NE(std::find(hash_ok, lines.end(),
                        "Image signature error: the signature does not match the data and the public key"),
              lines.end());
}


// Covers every geometry. Sign and encrypt values above 1 exercise the flags byte, where encrypt
// sits two bits above sign. Instances are named by chip.
INSTANTIATE_TEST_SUITE_P(Chips, WholeFlashDump,
                         ::testing::Values(ChipCase{"qm310", 0, 0}, ChipCase{"qm420", 1, 1},
                                           ChipCase{"qm430", 0, 2}, ChipCase{"qm510", 0, 0},
                                           ChipCase{"qm520", 1, 3}, ChipCase{"qm530", 0, 1}),
                         [](const auto& info) { return std::string(info.param.chip); });

// ---- check_header: nothing is written when the file is not a whole-flash image.

TEST_F(DumpTest, RejectsFilesThatAreNotWholeFlashImages) {
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
        std::vector<std::string> lines;
    };
    const std::vector<std::string> partition_missing = {"[Error] Partition not found",
                                                        "[Error] Not a whole_flash_data.bin file"};
    // Cases follow the check order: boot header, then each table copy's magic. Cutting the file to
    // 0xF003 bytes drops the last byte of the second magic at 0xF000..0xF003.
    const Case cases[] = {
        {"wrong magic", [](Bytes& b) { b[3] = 'X'; },
         {"[Error] Bootheader not found", "[Error] Not a whole_flash_data.bin file"}},
        {"three bytes", [](Bytes& b) { b.resize(3); },
         {"[Error] Bootheader not found", "[Error] Not a whole_flash_data.bin file"}},
        {"one byte short of the second table magic", [](Bytes& b) { b.resize(0xF003); }, partition_missing},
        {"first table magic missing", [](Bytes& b) { b[0xE000] = 0; }, partition_missing},
        {"second table magic missing", [](Bytes& b) { b[0xF003] = 'X'; }, partition_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh image for each case, since damage changes it in place.
        Bytes flash = make_whole_flash("qm510").bytes;
        c.damage(flash);
        bool ok = true;
        EXPECT_EQ(dump("qm510", flash, &ok), c.lines);
        EXPECT_FALSE(ok);
        // The header checks come before any output is written.
        EXPECT_TRUE(written().empty());
    }
}

TEST_F(DumpTest, HeaderCrcIsCheckedFromByteZeroUnlessIgnored) {
    for (const char* chip : {"qm310", "qm510"}) {
        SCOPED_TRACE(chip);
        Geometry g = geometry_of(chip);
        Bytes flash = make_whole_flash(chip).bytes;
        // The CRC as stored, read before the damage, for the "File:" line.
        Bytes stored(flash.begin() + g.len - 4, flash.begin() + g.len);
        flash[4] ^= 0x01;  // a byte under the header CRC
        // Computed over the damaged bytes, 0 up to g.len - 4, for the "Calc:" line.
        Bytes calc = crc_le(ByteView(flash).first(g.len - 4));
        bool ok = true;
        auto lines = dump(chip, flash, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(lines, (std::vector<std::string>{"Bootheader crc error", "Calc:" + hex(calc), "File:" + hex(stored),
                                                    "[Error] Not a whole_flash_data.bin file"}));
        EXPECT_TRUE(written().empty());

        // With the CRC-ignore flag set the same header passes.
        flash[g.ignore_at] |= 0x01;
        lines = dump(chip, flash, &ok);
        EXPECT_TRUE(contains(lines, "Bootheader crc ignore"));
        EXPECT_TRUE(ok);
        // Clears the outputs so the next chip's empty-output check starts clean.
        for (const auto& f : files_in(work_)) fs::remove(work_ / f);
    }
}

// ---- boot2

TEST_F(DumpTest, Boot2WithoutHashIsNotCompared) {
    Geometry g = geometry_of("qm510");
    WholeFlash w = make_whole_flash("qm510");
    put32(w.bytes, g.hash_at, 0xDEADBEEF);  // stored as EF BE AD DE
    // Resealed, so the marker is the only change and the header CRC still passes.
    seal_header(w.bytes, g);
    bool ok = false;
    auto lines = dump("qm510", w.bytes, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(contains(lines, "Boot2 not cal hash"));
    EXPECT_FALSE(contains(lines, "Boot2 hash correct"));
}

// A later-family whole-flash image checked as qm310: the byte where qm310
// keeps the header-CRC-ignore flag is part of the later header's clock
// configuration CRC, so for some clock settings the header check passes and
// the boot2 hash, read at qm310's places, fails. The hint names the chips
// whose layout fits.
TEST_F(DumpTest, Boot2HashErrorUnderAnotherChipsLayoutNamesTheChipsThatFit) {
    const Geometry later = geometry_of("qm510");
    const Geometry earlier = geometry_of("qm310");
    WholeFlash w = make_whole_flash("qm510");
    // Tries clock values until bit 0 of byte 118, qm310's ignore_at, is set. The 4-byte CRC
    // written at 116 covers bytes 104..115, and its third byte lands on 118.
    for (int v = 0; v < 256 && (w.bytes[earlier.ignore_at] & 0x01) == 0; ++v) {
        w.bytes[110] = static_cast<uint8_t>(v);  // a clock setting
        put(w.bytes, 116, crc_le(ByteView(w.bytes).subspan(104, 12)));
    }
    // Stops the test if no value in 0..255 set the bit.
    ASSERT_NE(w.bytes[earlier.ignore_at] & 0x01, 0);
    // Sealed at qm510's place, bytes 252..255. Under qm310 the CRC at 172..175 does not match, but
    // the ignore bit now set lets the header pass.
    seal_header(w.bytes, later);
    bool ok = true;
    auto lines = dump("qm310", w.bytes, &ok);
    EXPECT_FALSE(ok);
    auto at = std::find(lines.begin(), lines.end(), "Boot2 hash error");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "The boot header fits the layout of qm510, qm520, qm530 rather than qm310: check --chipname.");

    // The same image under its own chip passes; a plain hash error names no chip.
    lines = dump("qm510", w.bytes, &ok);
    EXPECT_TRUE(ok);
    for (const auto& f : files_in(work_)) fs::remove(work_ / f);
    // One boot2 image byte (the image starts at 0x1000), so qm510 reports a plain hash error.
    w.bytes[0x1000 + 17] ^= 0xFF;
    lines = dump("qm510", w.bytes, &ok);
    at = std::find(lines.begin(), lines.end(), "Boot2 hash error");
    ASSERT_NE(at, lines.end());
    // rfind with position 0 tests for a prefix: the next line must not start with the hint.
    EXPECT_EQ((at + 1)->rfind("The boot header fits", 0), std::string::npos);
}

TEST_F(DumpTest, FailedPartsAreReportedAndTheCheckGoesOn) {
    WholeFlash w = make_whole_flash("qm310");
    w.bytes[0x1000 + 17] ^= 0xFF;  // one boot2 byte: its hash no longer matches
    w.bytes[0x10000 + 0x1000 + 3] ^= 0xFF;  // and one of the firmware image's
    write_bytes(work_ / "whole_flash_data.bin", w.bytes);
    // One checker is kept so its report can be asked for the failed parts after the run.
    qm::FlashImageChecker checker(qm::chip_named("qm310"));
    bool ok = true;
    auto lines = run(checker, [&](qm::FlashImageChecker& k) { return k.dump_partition("whole_flash_data.bin"); }, &ok);
    EXPECT_FALSE(ok);
    const auto boot2_error = std::find(lines.begin(), lines.end(), "Boot2 hash error");
    ASSERT_NE(boot2_error, lines.end());
    EXPECT_EQ(*(boot2_error + 1), "[Error] Boot2 parse failed");
    // The table and every entry are still checked and dumped.
    EXPECT_TRUE(contains(lines, "Partition name:FW"));
    EXPECT_TRUE(contains(lines, "Image hash error"));
    EXPECT_TRUE(contains(lines, "Create media.bin"));
    EXPECT_EQ(lines.back(), "[Error] Partition parse failed");
    // No FW files: an image that fails its hash writes nothing. boot2 and the table region are
    // still written even though the boot2 hash is wrong.
    EXPECT_EQ(written(), (std::set<std::string>{"boot2_with_header.bin", "partition.bin", "media.bin"}));
    // The saved boot2 covers header and image, w.boot2.size() bytes from 0, damaged byte included.
    EXPECT_EQ(read_bytes("boot2_with_header.bin"), Bytes(w.bytes.begin(), w.bytes.begin() + w.boot2.size()));
    // The verdict names every failed part and check.
    EXPECT_EQ(checker.report().failed(), (std::vector<std::string>{"boot2: image_hash", "FW: image_hash"}));
    EXPECT_EQ(checker.report().verdict(), "FAIL: boot2: image_hash; FW: image_hash");
}

TEST_F(DumpTest, Boot2LongerThanTheFileIsCorrupt) {
    // Offset and length at their largest: nothing may wrap around.
    Geometry g = geometry_of("qm430");
    WholeFlash w = make_whole_flash("qm430");
    // Offset and length both 0xFFFFFFFF; their sum would wrap in 32 bits, yet both must be read as
    // past the end of the file.
    put32(w.bytes, g.offset_at, 0xFFFFFFFF);
    put32(w.bytes, g.length_at, 0xFFFFFFFF);
    seal_header(w.bytes, g);
    bool ok = true;
    auto lines = dump("qm430", w.bytes, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(lines, "Boot2 offset = 4294967295"));
    // The hash of empty input: no bytes lie at that offset.
    EXPECT_TRUE(contains(lines, "Boot2 hash = " + hex(sha256({}))));
    EXPECT_TRUE(contains(lines, "Boot2 is corrupt"));
    // The saved boot2 runs from 0 to the end of the file, which here is the whole image.
    EXPECT_EQ(read_bytes("boot2_with_header.bin"), w.bytes);  // cut at the end of the file
}

// ---- partition table

TEST_F(DumpTest, PartitionTableErrors) {
    WholeFlash base = make_whole_flash("qm510");
    struct Case {
        const char* what;
        Bytes flash;
        std::string error_prefix;
    };
    std::vector<Case> cases;
    {
        Bytes f = base.bytes;
        // Age sits at table byte 8, under the table CRC stored at 12.
        f[0xE000 + 8] = 1;  // age changed, table CRC not
        cases.push_back({"table crc", f, "Partition table crc32 error, cal="});
    }
    {
        Bytes f = base.bytes;
        // Entries start at 0xE010; byte 20 of the first entry lies in its max_len0 field (bytes
        // 20..23).
        f[0xE010 + 20] ^= 1;  // an entry byte changed, entry CRC not
        cases.push_back({"entry crc", f, "Partition entry crc32 error, cal="});
    }
    {
        Bytes f = base.bytes;
        // The header claims 0xFFFF = 65535 entries while two follow. make_table's header CRC
        // covers the overridden count, so the count, not the CRC, is what fails.
        place_table(f, make_table(base.entries, 0xFFFF));  // entries run past the end
        // More entries than a table holds: refused before any is read.
        cases.push_back({"count past the end", f, "Partition entry count 65535 is more than the 16 entries a table holds"});
    }
    {
        // Entries complete but their CRC cut off two bytes short.
        Bytes f = base.bytes;
        // With count 114 the entry CRC would sit at 0xE010 + 36 * 114 = 0xF018; the file ends 2
        // bytes into it.
        place_table(f, make_table(base.entries, 114));
        f.resize(0xE010 + 36 * 114 + 2);
        cases.push_back({"entry crc cut off", f, "Partition entry count 114 is more than the 16 entries a table holds"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's outputs so written() sees only this run.
        for (const auto& f : files_in(work_)) fs::remove(work_ / f);
        bool ok = true;
        auto lines = dump("qm510", c.flash, &ok);
        EXPECT_FALSE(ok);
        ASSERT_GE(lines.size(), 2u);
        // The error is the line before the last; only its prefix is fixed, because values follow
        // it.
        EXPECT_EQ(lines[lines.size() - 2].rfind(c.error_prefix, 0), 0u) << lines[lines.size() - 2];
        EXPECT_EQ(lines.back(), "[Error] Partition parse failed");
        // boot2 and the table region are written before the table is rejected.
        EXPECT_EQ(written(), (std::set<std::string>{"boot2_with_header.bin", "partition.bin"}));
    }
}

TEST_F(DumpTest, EntriesPastTheEndOfTheFile) {
    // A raw entry starting beyond the file writes nothing and passes; a
    // firmware entry there has no header.
    WholeFlash w = make_whole_flash("qm520");
    // data starts at 0x40000, past the 0x16000-byte file. FW2 starts at 0xFFFFFFFF, where adding
    // any length would wrap.
    std::vector<Entry> entries = {{"data", 0x40000, 0, 0x1000, 0, 0, 0, 1}, w.entries[0],
                                  {"FW2", 0xFFFFFFFF, 0, 0x1000, 0, 0, 0, 0}};
    place_table(w.bytes, make_table(entries));
    bool ok = true;
    auto lines = dump("qm520", w.bytes, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(written(), (std::set<std::string>{"boot2_with_header.bin", "partition.bin", "FW.bin",
                                                "FW_with_header.bin"}));
    ASSERT_GE(lines.size(), 3u);
    // The last entry fails: its name line, then the missing-header line.
    EXPECT_EQ(lines[lines.size() - 3], "FW2");
    EXPECT_EQ(lines[lines.size() - 2], "No firmware header found");
    EXPECT_EQ(lines.back(), "[Error] Partition parse failed");
}

TEST_F(DumpTest, NameThatIsNotUtf8FailsAsUnexpected) {
    WholeFlash w = make_whole_flash("qm510");
    // 0xC3 opens a two-byte UTF-8 sequence and '(' is not a continuation byte, so the name cannot
    // be decoded.
    std::vector<Entry> entries = {{"ok\xC3(", 0x14000, 0, 0x10, 0, 0, 0, 1}};
    place_table(w.bytes, make_table(entries));
    auto lines = dump("qm510", w.bytes);
    ASSERT_GE(lines.size(), 3u);
    // The decoding error comes first, then the generic warning, then the table failure.
    EXPECT_NE(lines[lines.size() - 3].find("not valid UTF-8"), std::string::npos) << lines[lines.size() - 3];
    EXPECT_EQ(lines[lines.size() - 2], "[Warning] Check header[boot2/partition/app] failed");
    EXPECT_EQ(lines.back(), "[Error] Partition parse failed");
}

// An output whose name is the checked image's own name must not replace it.
// A part the check writes that would replace the image being checked is a
// usage error of the run (OutputCollision), not a failed check.
TEST_F(DumpTest, OutputsNeverReplaceTheCheckedImage) {
    WholeFlash w = make_whole_flash("qm510");
    for (const char* input : {"media.bin", "FW_with_header.bin", "partition.bin"}) {  // a raw entry, an image, the table
        SCOPED_TRACE(input);
        for (const auto& f : files_in(work_)) fs::remove(work_ / f);
        // The whole-flash image is saved under the name that one of its outputs would take.
        write_bytes(work_ / input, w.bytes);
        qm::FlashImageChecker checker(qm::chip_named("qm510"));
        try {
            checker.dump_partition(input);
            ADD_FAILURE() << "no collision";
        } catch (const qm::OutputCollision& e) {
            // The colliding output and the input are the same path.
            EXPECT_EQ(e.output(), fs::path(input));
            EXPECT_EQ(e.other(), fs::path(input));
            EXPECT_NE(std::string(e.message()).find("would replace the whole-flash image being checked"),
                      std::string::npos)
                << e.message();
        }
        // The image on disk is unchanged after the collision.
        EXPECT_EQ(read_bytes(work_ / input), w.bytes);
    }
}

TEST_F(DumpTest, UnreadableFileIsReportedNotFatal) {
    bool ok = true;
    // A missing file gives report lines and a false result instead of an exception; the first line
    // names the file.
    auto lines = run("qm510", [&](qm::FlashImageChecker& k) { return k.dump_partition("no_such_file.bin"); }, &ok);
    EXPECT_FALSE(ok);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("no_such_file.bin"), std::string::npos);
    EXPECT_EQ(lines[1], "[Warning] Check header[boot2/partition/app] failed");
    EXPECT_EQ(lines[2], "[Error] Not a whole_flash_data.bin file");
}

// ---- one entry

TEST_F(DumpTest, FirmwareEntryChecks) {
    Geometry g = geometry_of("qm510");
    ImageSpec image_parts;
    image_parts.payload = pattern(0x300, 3);
    Bytes image = make_image(g, image_parts);  // image offset 0x400, length 0x300
    Bytes bad_hash = image;
    // The last payload byte changed, so the stored hash no longer matches.
    bad_hash.back() ^= 1;
    image_parts.no_hash = true;
    // The same image with the 0xDEADBEEF marker in place of the hash.
    Bytes no_hash = make_image(g, image_parts);
    // Magic plus zeros, 100 bytes in all, shorter than the 256-byte qm510 header.
    Bytes cut_header = text("QXNP");
    cut_header.resize(100, 0);

    struct Case {
        const char* what;
        std::string name;
        Bytes data;
        uint32_t maxlen;
        bool ok;
        std::string last_line;
    };
    // Names FW, FWa, mfg and mfg_x are checked as firmware. A 0x300-byte payload passes with max
    // 0x300 and fails with 0x2FF. Dropping the first byte shifts the magic, so no header is found.
    const Case cases[] = {
        {"length equals max", "FW", image, 0x300, true, "Create FW.bin"},
        {"one byte over max", "FW", image, 0x2FF, false, "Image actual size is larger than max len"},
        {"image cut off", "FWa", Bytes(image.begin(), image.end() - 1), 0x1000, false, "Image is corrupt"},
        {"hash differs", "mfg", bad_hash, 0x1000, false, "Image hash error"},
        {"no hash", "mfg_x", no_hash, 0x1000, true, "Create mfg_x.bin"},
        {"no header", "FW", Bytes(), 0x1000, false, "No firmware header found"},
        {"wrong magic", "FW", Bytes(image.begin() + 1, image.end()), 0x1000, false, "No firmware header found"},
        {"header cut off", "FW", cut_header, 0x1000, false, "[Warning] Check header[boot2/partition/app] failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : files_in(work_)) fs::remove(work_ / f);
        // Starts opposite to the expected value, so the check proves the result was set.
        bool ok = !c.ok;
        auto lines = run("qm510", [&](qm::FlashImageChecker& k) { return k.parse_one_partition_entry(c.name, c.data, c.maxlen); },
                         &ok);
        EXPECT_EQ(ok, c.ok);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.name);
        EXPECT_EQ(lines.back(), c.last_line);
        if (c.ok) {
            // On success the payload alone goes to <name>.bin and the whole input to
            // <name>_with_header.bin.
            EXPECT_EQ(read_bytes(c.name + ".bin"), image_parts.payload);
            EXPECT_EQ(read_bytes(c.name + "_with_header.bin"), c.data);
        } else {
            EXPECT_TRUE(written().empty());
        }
    }
    // The cut-off header names the problem before the warning.
    auto lines = run("qm510", [&](qm::FlashImageChecker& k) { return k.parse_one_partition_entry("FW", cut_header, 0x1000); });
    ASSERT_EQ(lines.size(), 3u);
    // The middle of the three lines explains that the header is cut off.
    EXPECT_NE(lines[1].find("cut off"), std::string::npos) << lines[1];
}

TEST_F(DumpTest, RawEntries) {
    Bytes data = pattern(0x80, 9);
    Geometry g = geometry_of("qm310");
    ImageSpec image_parts;
    image_parts.payload = pattern(0x40, 1);
    Bytes fw_lower = make_image(g, image_parts);
    struct Case {
        const char* what;
        std::string name;
        Bytes data;
        uint32_t maxlen;
        std::optional<Bytes> file;
    };
    // A raw entry's data is cut to max_len0 when longer. With max_len0 zero or no data nothing is
    // written, yet the entry passes. fw and Mfg take the raw path even when the bytes hold a
    // firmware image.
    const Case cases[] = {
        {"cut to max_len0", "data", data, 0x20, Bytes(data.begin(), data.begin() + 0x20)},
        {"shorter than max_len0", "data", data, 0x1000, data},
        {"max_len0 zero", "data", data, 0, std::nullopt},
        {"no data", "data", Bytes(), 0x1000, std::nullopt},
        {"lower-case fw is not firmware", "fw", fw_lower, 0x30, Bytes(fw_lower.begin(), fw_lower.begin() + 0x30)},
        {"Mfg is not firmware", "Mfg", data, 0x10, Bytes(data.begin(), data.begin() + 0x10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : files_in(work_)) fs::remove(work_ / f);
        bool ok = false;
        auto lines = run("qm310", [&](qm::FlashImageChecker& k) { return k.parse_one_partition_entry(c.name, c.data, c.maxlen); },
                         &ok);
        EXPECT_TRUE(ok);
        if (c.file) {
            EXPECT_EQ(written(), (std::set<std::string>{c.name + ".bin"}));
            EXPECT_EQ(read_bytes(c.name + ".bin"), *c.file);
            EXPECT_EQ(lines, (std::vector<std::string>{c.name, "Create " + c.name + ".bin"}));
        } else {
            EXPECT_TRUE(written().empty());
            // With nothing written, only the name line is reported.
            EXPECT_EQ(lines, (std::vector<std::string>{c.name}));
        }
    }
}

TEST_F(DumpTest, EntryNamesNeverLeaveTheCurrentDirectory) {
    EXPECT_EQ(qm::plain_file_name("boot"), "boot");
    // Slashes, backslashes and the drive colon become underscores, and so does each dot of a bare
    // "." or "..".
    const std::pair<std::string, std::string> cases[] = {
        {"../x", ".._x"}, {"/etc", "_etc"}, {"a\\b", "a_b"}, {".", "_"}, {"..", "__"}, {"C:x", "C_x"},
    };
    Bytes data = pattern(0x10, 4);
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        for (const auto& f : files_in(work_)) fs::remove(work_ / f);
        auto lines = run("qm510", [&](qm::FlashImageChecker& k) { return k.parse_one_partition_entry(name, data, 0x10); });
        EXPECT_EQ(written(), (std::set<std::string>{file + ".bin"}));
        EXPECT_EQ(read_bytes(file + ".bin"), data);
        // The temporary directory still holds only work: nothing was written outside it.
        EXPECT_EQ(files_in(tmp_.path()), (std::set<std::string>{"work"}));
        EXPECT_TRUE(contains(lines, "[Warning] Partition name \"" + name +
                                        "\" is not a plain file name, its files are named \"" + file + "\""));
        EXPECT_TRUE(contains(lines, "Create " + file + ".bin"));
    }
    // A firmware entry whose name climbs out writes both of its files inside.
    Geometry g = geometry_of("qm510");
    ImageSpec image_parts;
    image_parts.payload = pattern(0x40, 1);
    Bytes fw = make_image(g, image_parts);
    for (const auto& f : files_in(work_)) fs::remove(work_ / f);
    bool ok = false;
    // "FW/../.." becomes "FW_.._.." and is still checked as firmware. Appending ".bin" then gives
    // the file name "FW_.._...bin".
    run("qm510", [&](qm::FlashImageChecker& k) { return k.parse_one_partition_entry("FW/../..", fw, 0x1000); }, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(written(), (std::set<std::string>{"FW_.._...bin", "FW_.._.._with_header.bin"}));
    EXPECT_EQ(files_in(tmp_.path()), (std::set<std::string>{"work"}));
}

}  // namespace

TEST_F(DumpTest, ControlCharactersAndRepeatedNamesGetPlainDistinctFiles) {
    Bytes first = pattern(0x10, 4), second = pattern(0x10, 9);
    qm::FlashImageChecker checker(qm::chip_named("qm510"));
    auto lines = run(checker, [&](qm::FlashImageChecker& k) {
        // && stops at the first failing call. All three calls share one checker, which remembers
        // the file names it has already used.
        return k.parse_one_partition_entry("media", first, 0x10) &&
               k.parse_one_partition_entry("media", second, 0x10) &&
               k.parse_one_partition_entry("a\nb\x7f", first, 0x10);
    });
    // The second media gets the suffix _2, and the newline and DEL each become one underscore.
    EXPECT_EQ(written(), (std::set<std::string>{"media.bin", "media_2.bin", "a_b_.bin"}));
    EXPECT_EQ(read_bytes(work_ / "media.bin"), first);
    EXPECT_EQ(read_bytes(work_ / "media_2.bin"), second);
    EXPECT_TRUE(contains(lines, "[Warning] Partition name \"media\" is not a plain file name, its files are named \"media_2\""));
    // The log shows control characters escaped, never raw.
    EXPECT_TRUE(contains(lines, "a\\x0ab\\x7f"));
    EXPECT_TRUE(contains(lines, "[Warning] Partition name \"a\\x0ab\\x7f\" is not a plain file name, its files are named \"a_b_\""));
}

TEST_F(DumpTest, AnOutputNameThatIsALinkReplacesTheLink) {
    qmtest::write_text(tmp_.path() / "elsewhere.txt", "keep me");
    // Before the run, media.bin is a link to a file outside work.
    fs::create_symlink(tmp_.path() / "elsewhere.txt", work_ / "media.bin");
    Bytes data = pattern(0x10, 4);
    run("qm510", [&](qm::FlashImageChecker& k) { return k.parse_one_partition_entry("media", data, 0x10); });
    // The link is replaced by a regular file, and the file it pointed to keeps its text.
    EXPECT_FALSE(fs::is_symlink(work_ / "media.bin"));
    EXPECT_EQ(read_bytes(work_ / "media.bin"), data);
    EXPECT_EQ(qmtest::read_text(tmp_.path() / "elsewhere.txt"), "keep me");
}
