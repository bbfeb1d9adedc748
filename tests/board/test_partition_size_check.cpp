// Size checks of the boot2/mfg copies and the firmware with its xz file
// against the loaded partition description.
#include <gtest/gtest.h>

#include <string>

#include "support/test_log.h"
#include "libs/board/partition_table_builder.h"
#include "libs/formats/ota_package.h"
#include "support/run_step.h"
#include "support/test_support.h"

using namespace qmtest;

namespace {

// ANSI escapes for a red and the default foreground, which wrap each expected error line.
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kDefault = "\x1b[39m";

std::string entry(const std::string& name, int type, const std::string& size0, const std::string& size1) {
    // Builds one [[pt_entry]] TOML table with zero addresses and len; the size strings go in
    // verbatim, so callers pass decimal or 0x-prefixed hex.
    return "[[pt_entry]]\ntype = " + std::to_string(type) + "\nname = \"" + name +
           "\"\ndevice = 0\naddress0 = 0\naddress1 = 0\nsize0 = " + size0 + "\nsize1 = " + size1 + "\nlen = 0\n";
}

// The files are filled with 0x5A; only their size matters to the checks.
void make_file(const fs::path& p, size_t size) { write_bytes(p, qm::Bytes(size, 0x5A)); }

struct Check {
    // Starts false, so a step that throws before the verdict is assigned reads as not fitting.
    bool fits = false;
    StepOutcome step;
};

// The report's lines told the way the driver tells them.
bool tell(const qm::SizeCheckReport& report) {
    // Replays each report line through a fresh TestContext so it lands in run_step's captured
    // output, then returns the verdict unchanged.
    qmtest::TestContext ctx;
    for (const qm::LogLine& line : report.lines) ctx.line(line);
    return report.fits;
}

Check by_name(const TempDir& dir, const std::string& toml, const std::string& pt_name, const fs::path& file) {
    // Rewrites pt.toml on every call, so each check sees only the table it is given.
    write_text(dir / "pt.toml", toml);
    Check c;
    c.step = run_step([&] {
        qm::PartitionTableBuilder pt((dir / "pt.toml").string());
        c.fits = tell(pt.check_file_fits(nullptr, pt_name, qm::read_checked_file(nullptr, file.string())));
    });
    return c;
}

Check firmware(const TempDir& dir, const std::string& toml, const fs::path& file) {
    write_text(dir / "pt.toml", toml);
    Check c;
    c.step = run_step([&] {
        qm::PartitionTableBuilder pt((dir / "pt.toml").string());
        // The xz path comes from ota_file_names, so app.bin is paired with app.xz in the same
        // directory.
        const std::string xz = qm::ota_file_names(file.string()).xz;
        c.fits = tell(pt.check_firmware_fits(nullptr, qm::read_checked_file(nullptr, file.string()),
                                             qm::read_checked_file(nullptr, xz)));
    });
    return c;
}

}  // namespace

TEST(PartitionSizeCheck, OversizedCopyIsReportedInLowerCaseAndDeleted) {
    TempDir dir;
    const fs::path copy = dir / "boot2.bin";
    // 0x1A2B0 bytes against a size0 of 0x10000.
    make_file(copy, 0x1A2B0);
    Check c = by_name(dir, entry("Boot2", 1, "0x10000", "0"), "boot2", copy);
    EXPECT_FALSE(c.fits);
    // Sizes print as lower-case hex without 0x, and the partition is named as requested (boot2,
    // not Boot2). No space separates the path from the size or the colon from the name.
    EXPECT_TRUE(has_line(c.step.out, std::string(kRed) + "[Error] " + copy.string() +
                                         "(1a2b0) exceeds partition table size limit:boot2(10000)" + kDefault))
        << c.step.out;
    // The oversized copy is deleted, and the removal is logged as "Remove" followed directly by
    // the path.
    EXPECT_TRUE(has_line(c.step.out, "Remove" + copy.string())) << c.step.out;
    EXPECT_FALSE(fs::exists(copy));
}

TEST(PartitionSizeCheck, CopiesThatFitOrHaveNoPartitionPass) {
    struct Case {
        std::string what, toml, pt_name;
        size_t size;
    } cases[] = {
        {"exact size fits", entry("BOOT2", 1, "4096", "0"), "boot2", 4096},
        {"only the first mfg counts", entry("mfg", 2, "8192", "0") + entry("mfg", 2, "16", "0"), "mfg", 8000},
        {"no entry of that name", entry("FW", 0, "16", "16"), "boot2", 100000},
    };
    // Covers a size equal to the limit, a name matched regardless of case, a duplicate name where
    // only the first entry's 8192 counts, and a name with no entry. Each case passes, keeps its
    // file and logs no error.
    for (const auto& c : cases) {
        TempDir dir;
        make_file(dir / "f.bin", c.size);
        Check r = by_name(dir, c.toml, c.pt_name, dir / "f.bin");
        EXPECT_TRUE(r.fits) << c.what;
        EXPECT_TRUE(fs::exists(dir / "f.bin")) << c.what;
        EXPECT_EQ(r.step.out.find("[Error]"), std::string::npos) << c.what << ": " << r.step.out;
    }
}

TEST(PartitionSizeCheck, CheckThatCannotBeMadeIsLoggedAndPasses) {
    TempDir dir;
    // A missing copy is logged by name but still counts as fitting.
    Check missing_file = by_name(dir, entry("mfg", 2, "16", "0"), "mfg", dir / "absent.bin");
    EXPECT_TRUE(missing_file.fits);
    EXPECT_NE(missing_file.step.out.find("absent.bin"), std::string::npos) << missing_file.step.out;

    make_file(dir / "fw.bin", 100);
    // Likewise, a missing xz file, derived as fw.xz, is logged and the check passes.
    Check no_xz = firmware(dir, entry("FW", 0, "4096", "16"), dir / "fw.bin");
    EXPECT_TRUE(no_xz.fits);
    EXPECT_NE(no_xz.step.out.find("fw.xz"), std::string::npos) << no_xz.step.out;
}

TEST(PartitionSizeCheck, FirmwareAndXzAgainstFirstTypeZeroEntry) {
    // Only the first type-0 entry, FW, is used: its size0 of 0x1000 limits the image and its size1
    // of 0x800 limits the xz. boot2 has another type and FW2 comes later.
    const std::string toml = entry("boot2", 1, "16", "16") + entry("FW", 0, "0x1000", "0x800") +
                             entry("FW2", 0, "1", "1");
    struct Case {
        std::string what;
        size_t image, xz;
        bool fits;
        std::string message;  // expected error line without path prefix
        bool xz_removed;
    } cases[] = {
        {"both fit (exact sizes)", 0x1000, 0x800, true, "", false},
        {"image too large", 0x1001, 0x10, false, "(1001) firmware exceeds partition table size limit:FW(1000)", false},
        {"xz too large", 0x100, 0x801, false, "(801) ota file exceeds partition table size limit:FW(800)", true},
        {"both too large: image reported only", 0x2000, 0x2000, false,
         "(2000) firmware exceeds partition table size limit:FW(1000)", false},
    };
    // When the image is too large it alone is reported and nothing is deleted. When only the xz is
    // too large, app.xz and app.xz.ota are removed; the other outputs always stay.
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path img = dir / "app.bin";
        make_file(img, c.image);
        make_file(dir / "app.xz", c.xz);
        for (const char* other : {"app.bin.ota", "app.bin.hash", "app.xz.hash", "app.xz.ota"})
            make_file(dir / other, 1);
        Check r = firmware(dir, toml, img);
        EXPECT_EQ(r.fits, c.fits) << c.what;
        auto lines = strip_stamps(r.step.out);
        if (c.message.empty()) {
            EXPECT_EQ(r.step.out.find("[Error]"), std::string::npos) << c.what << ": " << r.step.out;
        } else {
            const fs::path named = c.xz_removed ? dir / "app.xz" : img;
            EXPECT_TRUE(has_line(r.step.out, std::string(kRed) + "[Error] " + named.string() + c.message + kDefault))
                << c.what << ": " << r.step.out;
            // Exactly one error line per failing case, even when both files are too large.
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("[Error]") != std::string::npos; }),
                      1)
                << c.what;
        }
        EXPECT_EQ(has_line(r.step.out, "Remove" + (dir / "app.xz").string()), c.xz_removed) << c.what;
        EXPECT_EQ(fs::exists(dir / "app.xz"), !c.xz_removed) << c.what;
        EXPECT_EQ(fs::exists(dir / "app.xz.ota"), !c.xz_removed) << c.what;
        for (const char* kept : {"app.bin", "app.bin.ota", "app.bin.hash", "app.xz.hash"})
            EXPECT_TRUE(fs::exists(dir / kept)) << c.what << ": " << kept;
    }
}

TEST(PartitionSizeCheck, FirmwareWithoutTypeZeroEntryPasses) {
    TempDir dir;
    make_file(dir / "app.bin", 100000);
    // With no type-0 entry, the firmware passes without any output, even at 100000 bytes.
    Check r = firmware(dir, entry("boot2", 1, "16", "16"), dir / "app.bin");
    EXPECT_TRUE(r.fits);
    EXPECT_EQ(r.step.out, "");
}

// An oversized file stays a failed check even when a deletion fails.
TEST(PartitionSizeCheck, FailedDeletionKeepsTheVerdict) {
    TempDir dir;
    make_file(dir / "app.bin", 0x10);
    // The xz exceeds its size1 of 0x10 and is removed. Removing the absent app.xz.ota fails and is
    // logged with the system message, but the verdict stays false.
    make_file(dir / "app.xz", 0x20);  // no app.xz.ota to delete
    Check r = firmware(dir, entry("FW", 0, "0x100", "0x10"), dir / "app.bin");
    EXPECT_FALSE(r.fits);
    EXPECT_FALSE(fs::exists(dir / "app.xz"));
    EXPECT_TRUE(has_line(r.step.out, (dir / "app.xz.ota").string() + ": cannot remove: No such file or directory"))
        << r.step.out;
}
