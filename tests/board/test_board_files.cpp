// --imgfile resolution, board configuration lookups, copies beside the first
// image and partition.bin placement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_log.h"
#include "libs/board/board_files.h"
#include "libs/core/context.h"
#include "support/run_step.h"
#include "support/test_support.h"

using namespace qmtest;

namespace {

// Error lines are expected wrapped in this ANSI red sequence and closed with kDefault, which
// restores the terminal's default foreground color. Comparisons with has_line then match the
// colored text byte for byte.
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kDefault = "\x1b[39m";

// Builds the exact colored form of one error line: red sequence, the text, then the reset to the
// default foreground.
std::string red(const std::string& s) { return kRed + s + kDefault; }

// Changes the working directory for one test, for relative paths.
class InDir {
public:
    // Saves the current directory before switching, and the destructor switches back. A failed
    // assertion that returns early from the test still restores it. Relative paths given to the
    // code under test resolve against the directory set here.
    explicit InDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~InDir() { fs::current_path(old_); }

private:
    // The directory that was current when the guard was made; it is restored on destruction.
    fs::path old_;
};

// Pairs the step outcome (status and captured output) with the paths the resolver returned. The
// paths stay empty when the step fails before the assignment inside the lambda.
struct Resolved {
    StepOutcome step;
    std::vector<std::string> paths;
};

// Runs get_img_file_list inside run_step, so a resolution that ends the run shows up as status 1
// and output rather than stopping the test binary. cpuid defaults to none; the placeholder test
// shows that this changes what $(CHIPNAME) expands to.
Resolved resolve(const std::string& list, const std::string& chip, const std::optional<std::string>& cpuid = std::nullopt) {
    Resolved r;
    r.step = run_step([&] {
        qmtest::TestContext ctx;
        r.paths = qm::get_img_file_list(ctx, list, chip, cpuid);
    });
    return r;
}

}  // namespace

// A name matches only as a whole. '*' spans any run, including an empty one ("x*y" matches "xy").
// There is no prefix or suffix match ("app.bin.ota" fails), '.' is literal ("appXbin" fails), and
// case counts ("a.BIN" fails). An empty pattern matches only the empty name.
TEST(BoardFiles, WildcardMatchesWholeNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"app*.bin", "app_v1.bin", true},  {"app*.bin", "app.bin", true},   {"app*.bin", "app.bin.ota", false},
        {"*", "", true},                   {"*", "anything", true},         {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYc_", false},        {"app.bin", "appXbin", false},   {"app.bin", "app.bin", true},
        {"**x", "x", true},                {"", "", true},                  {"", "a", false},
        {"*.bin", "a.BIN", false},         {"x*y", "xy", true},             {"x*y", "x", false},
    };
    // The streamed pattern and name identify the failing row, since the table has no case labels.
    for (const auto& c : cases)
        EXPECT_EQ(qm::match_wildcard(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// With a cpuid, $(CHIPNAME) expands to the chip and the cpuid joined by an underscore (QM518_m0).
// The wildcard then takes app_v1.bin and leaves boot.bin out.
TEST(BoardFiles, ChipPlaceholderWithCpuIdAndWildcard) {
    TempDir dir;
    fs::create_directories(dir / "build/QM518_m0");
    write_text(dir / "build/QM518_m0/app_v1.bin", "x");
    write_text(dir / "build/QM518_m0/boot.bin", "x");
    {
        InDir in(dir.path());
        Resolved r = resolve("build/$(CHIPNAME)/app*.bin", "QM518", std::string("m0"));
        ASSERT_EQ(r.step.status, 0) << r.step.out;
        EXPECT_EQ(r.paths, std::vector<std::string>{"build/QM518_m0/app_v1.bin"});
    }
    // Absolute paths are normalised; the placeholder may stand anywhere.
    fs::create_directories(dir / "QM518");
    write_text(dir / "QM518/fw_QM518.bin", "x");
    // Doubled slash, a '..' segment, a '.' segment and two placeholders in one piece. With no
    // cpuid the placeholder is the chip alone, and the result is the normalised path
    // dir/QM518/fw_QM518.bin.
    const std::string abs = dir.path().string() + "//build/../$(CHIPNAME)/./fw_$(CHIPNAME).bin";
    // Pieces are separated by commas; the result keeps their order, one path per piece.
    Resolved r = resolve(abs + "," + (dir / "build/QM518_m0/app_v1.bin").string(), "QM518");
    ASSERT_EQ(r.step.status, 0) << r.step.out;
    EXPECT_EQ(r.paths, (std::vector<std::string>{(dir / "QM518/fw_QM518.bin").string(),
                                                 (dir / "build/QM518_m0/app_v1.bin").string()}));
}

// A file literally named "a*.bin" exists, so the piece is returned as it stands rather than used
// as a pattern that would also match ab.bin.
TEST(BoardFiles, ExistingPathIsTakenLiterallyEvenWithAsterisk) {
    TempDir dir;
    write_text(dir / "a*.bin", "x");
    write_text(dir / "ab.bin", "x");
    Resolved r = resolve((dir / "a*.bin").string(), "qm310");
    ASSERT_EQ(r.step.status, 0) << r.step.out;
    EXPECT_EQ(r.paths, std::vector<std::string>{(dir / "a*.bin").string()});
}

// Each failure gives status 1, a red line naming the cause, then a red "Get <piece> failed" line.
TEST(BoardFiles, UnresolvedPiecesEndTheRun) {
    TempDir dir;
    write_text(dir / "appXbin", "x");
    write_text(dir / "a.bin", "x");
    write_text(dir / "b.bin", "x");
    write_text(dir / "app1.bin", "x");
    write_text(dir / "app2.bin", "x");
    // Relative pieces below resolve against dir.
    InDir in(dir.path());

    Resolved missing = resolve((dir / "app.bin").string(), "qm310");
    EXPECT_EQ(missing.step.status, 1);
    EXPECT_TRUE(has_line(missing.step.out, red("[Error] " + (dir / "app.bin").string() + " image file is non existent")))
        << missing.step.out;
    EXPECT_TRUE(has_line(missing.step.out, red("[Error] Get " + (dir / "app.bin").string() + " failed")));

    // Matches both app1.bin and app2.bin; a pattern must match exactly one file.
    Resolved multiple = resolve("./app*.bin", "qm310");
    EXPECT_EQ(multiple.step.status, 1);
    EXPECT_TRUE(has_line(multiple.step.out, red("[Error] Multiple files were matched!"))) << multiple.step.out;
    EXPECT_TRUE(has_line(multiple.step.out, red("[Error] Get ./app*.bin failed")));

    // A bare name has no directory part to list: the system's text, then Get failed.
    Resolved bare = resolve("nothere.bin", "qm310");
    EXPECT_EQ(bare.step.status, 1);
    auto lines = strip_stamps(bare.step.out);
    // Exactly two lines: the system's error text for the missing file, then the Get line. There is
    // no "non existent" line as for the absolute path above.
    ASSERT_EQ(lines.size(), 2u) << bare.step.out;
    EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], red("[Error] Get nothere.bin failed"));

    // The empty piece between two commas fails; the first piece resolved.
    Resolved empty = resolve("./a.bin,,./b.bin", "qm310");
    EXPECT_EQ(empty.step.status, 1);
    // The piece is empty, so two spaces stand between "Get" and "failed".
    EXPECT_TRUE(has_line(empty.step.out, red("[Error] Get  failed"))) << empty.step.out;
}

// Each lookup lists the board directory for one kind of file and returns its full path.
// readme.txt, boot2.elf and xmfg.bin are not taken, or a second-candidate error would end the run.
// A directory named mfg.bin counts as an entry.
TEST(BoardFiles, BoardDirectoryLookups) {
    qmtest::TestContext ctx;
    TempDir dir;
    const std::string d = dir.path().string();
    for (const char* f : {"board.toml", "rf.dts", "boot2_v3.bin", "readme.txt", "boot2.elf", "xmfg.bin"})
        write_text(dir / f, "x");
    fs::create_directory(dir / "mfg.bin");  // any kind of entry counts

    std::optional<std::string> pt, dts, boot2, mfg;
    StepOutcome r = run_step([&] {
        // The directory is passed wrapped in single quotes and board.toml is still found, so the
        // quotes are taken off the path.
        pt = qm::get_partition_file(ctx, "'" + d + "'");
        dts = qm::get_dts_file(ctx, d);
        boot2 = qm::get_boot2_file(ctx, d);
        mfg = qm::get_mfg_file(ctx, d);
    });
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(pt, d + "/board.toml");
    EXPECT_EQ(dts, d + "/rf.dts");
    EXPECT_EQ(boot2, d + "/boot2_v3.bin");
    EXPECT_EQ(mfg, d + "/mfg.bin");
    // Successful lookups log nothing.
    EXPECT_EQ(r.out, "");

    // An empty directory is not an error: each lookup returns nothing and logs one warning, in
    // call order, and the status stays 0.
    TempDir empty;
    const std::string e = empty.path().string();
    StepOutcome none = run_step([&] {
        EXPECT_FALSE(qm::get_partition_file(ctx, e));
        EXPECT_FALSE(qm::get_dts_file(ctx, e));
        EXPECT_FALSE(qm::get_boot2_file(ctx, e));
        EXPECT_FALSE(qm::get_mfg_file(ctx, e));
    });
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(strip_stamps(none.out),
              (std::vector<std::string>{"[Warning] No partition file found in " + e + ", go on to the next step",
                                        "[Warning] No dts file found in " + e + ", go on to the next step",
                                        "[Warning] No boot2/bootloader file found in " + e + ", go on to the next step",
                                        "[Warning] No mfg file found in " + e + ", go on to the next step"}));
}

// Two candidates of one kind give status 1 and an error naming the kind. The boot2 row shows that
// boot2_*.bin and bootloader.bin are both boot2 candidates.
TEST(BoardFiles, SeveralCandidatesOrUnlistableDirectoryEndTheRun) {
    qmtest::TestContext ctx;
    struct Case {
        std::vector<std::string> files;
        // All four lookups share this signature, so one table can drive them.
        std::optional<std::string> (*lookup)(qm::Context&, const std::string&);
        std::string what;
    } cases[] = {
        {{"a.toml", "b.toml"}, qm::get_partition_file, "partition"},
        {{"a.dts", "b.dts"}, qm::get_dts_file, "dts"},
        {{"boot2_a.bin", "bootloader.bin"}, qm::get_boot2_file, "boot2/bootloader"},
        {{"mfg1.bin", "mfg2.bin"}, qm::get_mfg_file, "mfg"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& f : c.files) write_text(dir / f, "x");
        StepOutcome r = run_step([&] { c.lookup(ctx, dir.path().string()); });
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_TRUE(has_line(r.out, red("[Error] More than one " + c.what + " file found in " + dir.path().string() +
                                        ", go on to the next step")))
            << r.out;
    }
    // A directory that does not exist cannot be listed; the status is 1 and the diagnostic names
    // the path.
    TempDir dir;
    StepOutcome r = run_step([&] { qm::get_boot2_file(ctx, (dir / "nodir").string()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.diagnostic.find("nodir"), std::string::npos) << r.diagnostic;
}

// Both copies go to the directory of the first image, and relative sources resolve from out/. A
// stale target is overwritten, the source's permission bits carry over, and each call returns the
// target path and the copied bytes.
TEST(BoardFiles, CopiesLandBesideTheFirstImageWithTheirPermissions) {
    qmtest::TestContext ctx;
    TempDir dir;
    fs::create_directories(dir / "board");
    fs::create_directories(dir / "out");
    write_text(dir / "board/boot2_x.bin", "BOOT2");
    ::chmod((dir / "board/boot2_x.bin").c_str(), 0750);
    write_text(dir / "out/mfg_x.bin", "stale");
    write_text(dir / "board/mfg_x.bin", "MFG");
    InDir in(dir / "out");

    std::optional<qm::BoardFileCopy> boot2, mfg;
    StepOutcome r = run_step([&] {
        boot2 = qm::copy_boot2_file(ctx, (dir / "board/boot2_x.bin").string(), "./app.bin");
        // An image path with no directory part puts the copy in the current directory, here out/.
        mfg = qm::copy_mfg_file(ctx, "../board/mfg_x.bin", "app.bin");
    });
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(boot2 && mfg);
    EXPECT_EQ(boot2->path, (dir / "out/boot2_x.bin").string());
    EXPECT_EQ(mfg->path, (dir / "out/mfg_x.bin").string());
    EXPECT_EQ(boot2->bytes, qm::bytes_from_string("BOOT2"));
    EXPECT_EQ(mfg->bytes, qm::bytes_from_string("MFG"));
    EXPECT_EQ(read_text(dir / "out/boot2_x.bin"), "BOOT2");
    EXPECT_EQ(read_text(dir / "out/mfg_x.bin"), "MFG");
    EXPECT_EQ(fs::status(dir / "out/boot2_x.bin").permissions(), fs::status(dir / "board/boot2_x.bin").permissions());
    EXPECT_TRUE(has_line(r.out, "Copy " + (dir / "board/boot2_x.bin").string()));
    EXPECT_TRUE(has_line(r.out, "Copy ../board/mfg_x.bin"));
}

// Copy failures give status 1 and a red "Copy <kind> failed" line.
TEST(BoardFiles, FailedCopiesEndTheRun) {
    qmtest::TestContext ctx;
    TempDir dir;
    write_text(dir / "boot2.bin", "B");
    // Board directory equal to the image directory: source and target are one file.
    StepOutcome same = run_step([&] { qm::copy_boot2_file(ctx, (dir / "boot2.bin").string(), (dir / "app.bin").string()); });
    EXPECT_EQ(same.status, 1);
    auto lines = strip_stamps(same.out);
    // Three lines; the middle one carries the system's same-file text and the last one the
    // failure.
    ASSERT_EQ(lines.size(), 3u) << same.out;
    EXPECT_NE(lines[1].find("same file"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], red("[Error] Copy boot2/bootloader failed"));
    // The source is left as it was.
    EXPECT_EQ(read_text(dir / "boot2.bin"), "B");

    // The source mfg.bin was never written, so the copy has nothing to read.
    StepOutcome missing = run_step([&] { qm::copy_mfg_file(ctx, (dir / "mfg.bin").string(), "elsewhere/app.bin"); });
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has_line(missing.out, red("[Error] Copy mfg failed"))) << missing.out;
}

// partition.bin lands in the first image's directory, or in the current directory when the image
// path has none. A table file with no entries gives 20 bytes.
TEST(BoardFiles, PartitionTableGoesBesideTheFirstImageAsGiven) {
    qmtest::TestContext ctx;
    TempDir dir;
    fs::create_directories(dir / "fw");
    write_text(dir / "pt.toml", "pt_entry = []\n");
    InDir in(dir.path());
    StepOutcome r = run_step([&] {
        auto a = qm::create_partition_table(ctx, "pt.toml", "fw/app.bin");
        auto b = qm::create_partition_table(ctx, "pt.toml", "app.bin");
        EXPECT_TRUE(a && b);
    });
    ASSERT_EQ(r.status, 0) << r.diagnostic;
    EXPECT_TRUE(has_line(r.out, "Create partition using pt.toml"));
    // 20 bytes are the 16-byte table header plus the 4-byte CRC over zero entries, the layout
    // make_table also builds.
    EXPECT_EQ(fs::file_size(dir / "fw/partition.bin"), 20u);
    EXPECT_EQ(fs::file_size(dir / "partition.bin"), 20u);
}
