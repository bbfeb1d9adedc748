// The qmpost binary as a build step runs it: release note, help, start-up
// checks with their exit statuses, flow precedence and the image loop's stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace qmtest;

namespace {

// Runs in a fresh directory, so nothing a flow writes lands in the tree.
struct InDir {
    // The directory is declared before the result, so it already exists when the constructor runs
    // qmpost inside it. Members start up in the order they are declared, so swapping these two
    // fields would run the binary before its directory is made.
    TempDir dir;
    RunResult r;
    // The binary runs once, inside the constructor, with the given extra environment entries. A
    // test can read `r` as soon as the object exists.
    explicit InDir(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : r(run_qmpost(args, dir.path(), {}, env)) {}
};

}  // namespace

// The release note is combined with an unknown chip name, a short IV and an image, yet the run
// exits 0 with only the note. The note is printed before any start-up check can fail.
TEST(Cli, ReleaseNoteWinsOverEverythingElse) {
    InDir run({"--chipname", "nochip", "--iv", "short", "--releasenote", "--imgfile", "x.bin"});
    EXPECT_EQ(run.r.status, 0);
    std::vector<std::string> lines = strip_stamps(run.r.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");  // the stamp stands alone
    EXPECT_EQ(lines[1], "    ---V1.5.0---");
    EXPECT_EQ(lines[2], "    Feature:");
    // `rfind(prefix, 0) == 0` is a starts-with test, so only the opening of this feature line is
    // fixed.
    EXPECT_EQ(lines[3].rfind("        1. add --verify: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines.back(), "        2. support all chip encrypt and sign");
    // There is no version banner, so no flow began.
    EXPECT_EQ(run.r.out.find("Firmware post process"), std::string::npos);
    EXPECT_EQ(run.r.err, "");
}

TEST(Cli, HelpAndUsageErrors) {
    InDir help({"--help"});
    EXPECT_EQ(help.r.status, 0);
    EXPECT_NE(help.r.out.find("chip image create command"), std::string::npos);
    EXPECT_NE(help.r.out.find("--pkhash_slot_revoke"), std::string::npos);

    // The four cases are an unknown option, an option missing its value, a slot number the parser
    // rejects, and a revoke list holding a non-number.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--chipname", "qm510", "--bogus", "1"},
             {"--chipname"},
             {"--chipname", "qm510", "--pkhash_slot", "4"},
             {"--chipname", "qm510", "--pkhash_slot_revoke", "1,a"}}) {
        InDir run(args);
        // The last argument is enough to tell which case failed.
        SCOPED_TRACE(args.back());
        EXPECT_EQ(run.r.status, 2);
        EXPECT_EQ(run.r.out, "");  // nothing runs, not even the version line
        EXPECT_EQ(run.r.err.rfind("usage: ", 0), 0u) << run.r.err;
        EXPECT_NE(run.r.err.find("error: "), std::string::npos) << run.r.err;
    }
}

TEST(Cli, StartUpChecksInOrder) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    };
    const std::string iv_ok = "00112233445566778899aabb00000000";
    // `iv_ok` is 32 hex digits ending in eight zeros. `substr(1)` leaves 31 digits, which gives
    // the length error. Taking 24 digits and adding "0000000A" keeps the length at 32 but breaks
    // the tail. An empty `--iv` passes the IV checks and fails only on the chip name.
    const Case cases[] = {
        {{}, 1, {"Firmware post process: v1.5.0", "[Error] Chipname is unknown"}},
        {{"--iv", iv_ok, "--imgfile", "app.bin"}, 1, {"Firmware post process: v1.5.0", "[Error] Chipname is unknown"}},
        // An unknown chip name ends the build step with status 1.
        {{"--chipname", "qm999"}, 1, {"Chipname: qm999", "[Error] Please set correct chipname config, exit"}},
        {{"--chipname", ""}, 1, {"Chipname:", "[Error] Please set correct chipname config, exit"}},
        // The IV is checked before the chip name is looked up.
        {{"--chipname", "qm999", "--iv", iv_ok.substr(1)}, 1, {"Chipname: qm999", "[Error] AES IV length error"}},
        {{"--chipname", "QM518", "--iv", iv_ok.substr(0, 24) + "0000000A"},
         1,
         {"Chipname: QM518", "[Error] AES IV should end with 00000000"}},
        {{"--chipname", "qm999", "--iv", ""}, 1, {"[Error] Please set correct chipname config, exit"}},
        // Not checked for hex digits here.
        {{"--chipname", "qm999", "--iv", "zzzzzzzzzzzzzzzzzzzzzzzz00000000"},
         1,
         {"[Error] Please set correct chipname config, exit"}},
    };
    for (const auto& c : cases) {
        InDir run(c.args);
        SCOPED_TRACE(run.r.out);
        EXPECT_EQ(run.r.status, c.status);
        for (const auto& line : c.lines) EXPECT_TRUE(has_line(run.r.out, line)) << line;
        // Each check ends the run: its error (red on a terminal, plain text
        // through this pipe), the hint that follows an unknown chip name, and
        // then only the line naming the step.
        std::vector<std::string> lines = strip_stamps(run.r.out);
        // There must be at least the error line and the failed-step line.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "Failed step: checking the chip name and the IV");
        lines.pop_back();
        // The list of known chip names shows up only after an unknown chip name, so it is removed
        // only when present.
        if (lines.back().starts_with("Known chip names: ")) {
            EXPECT_EQ(lines.back(),
                      "Known chip names: qm310, qm314, qm420, qm424, qm426, qm430, qm434, qm510, qm518, qm520, qm530");
            lines.pop_back();
        }
        // With the step line and any hint removed, the case's last expected line must come last.
        // This shows the error is the final thing printed before them.
        EXPECT_EQ(lines.back(), c.lines.back());
        // Output goes to a pipe here, so no ANSI escape sequence may appear.
        EXPECT_EQ(run.r.out.find("\x1b["), std::string::npos);
    }
}

TEST(Cli, FlowPrecedence) {
    // --checkpartition wins over --dump_data, which wins over --datafile.
    InDir part({"--chipname", "qm510", "--checkpartition", "whole.bin", "--dump_data", "true", "--edatafile_in",
              "e.bin", "--datafile", "d.bin"});
    // `whole.bin` being named in the output shows the partition check was chosen.
    EXPECT_NE(part.r.out.find("whole.bin"), std::string::npos) << part.r.out;
    EXPECT_EQ(part.r.status, 1);  // whole.bin does not exist: the check fails
    EXPECT_EQ(part.r.out.find("The efuse file:"), std::string::npos) << part.r.out;

    // Without `--checkpartition`, `--add_pincode true` together with `--edatafile_in` selects the
    // efuse file flow, even though `--datafile` and `--imgfile` are also given.
    InDir efuse({"--chipname", "QM518", "--add_pincode", "true", "--edatafile_in", "e.bin", "--datafile", "d.bin",
               "--imgfile", "a.bin"});
    EXPECT_TRUE(has_line(efuse.r.out, "Chipname: QM518"));
    EXPECT_TRUE(has_line(efuse.r.out, "The efuse file:e.bin")) << efuse.r.out;
    EXPECT_EQ(efuse.r.status, 1);  // e.bin does not exist
    EXPECT_NE(efuse.r.out.find("[Error] e.bin"), std::string::npos) << efuse.r.out;

    // Only the exact lower-case "true" selects the efuse file flow.
    TempDir dir;
    write_text(dir / "d.bin", "data");
    // With "TRUE" in capitals, neither the efuse file line nor any "Process " line may appear.
    RunResult data = run_qmpost({"--chipname", "qm510", "--dump_data", "TRUE", "--datafile", "d.bin", "--imgfile",
                                 "a.bin"},
                                dir.path());
    EXPECT_EQ(data.out.find("The efuse file:"), std::string::npos) << data.out;
    EXPECT_EQ(data.out.find("Process "), std::string::npos) << data.out;
}

TEST(Cli, ImageLoopStopsAtTheFirstImageWithoutBootHeader) {
    TempDir dir;
    // `a.bin` lacks the four leading bytes that `b.bin` has, "QXNP" followed by 60 zero bytes.
    write_text(dir / "a.bin", "XXXXnot a boot header, just bytes");
    const std::string b = "QXNP" + std::string(60, '\0');
    write_text(dir / "b.bin", b);
    // The image list is comma separated and mixes single and double quotes; both styles must be
    // accepted.
    RunResult r = run_qmpost({"--chipname", "qm510", "--imgfile", "'a.bin',\"b.bin\""}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = strip_stamps(r.out);
    auto at = std::find(lines.begin(), lines.end(), "[Warning] No boot header found, skip!!!");
    ASSERT_NE(at, lines.end()) << r.out;
    // The warning must directly follow the "Process " line for `a.bin`.
    ASSERT_NE(at, lines.begin());
    EXPECT_NE((at - 1)->find("Process "), std::string::npos);
    EXPECT_NE((at - 1)->find("a.bin"), std::string::npos);
    // `b.bin` is never mentioned, so the loop stops at `a.bin` instead of moving on, and the
    // status is still 0.
    EXPECT_EQ(r.out.find("b.bin"), std::string::npos) << r.out;
    // Neither image was touched, and the first one still got its OTA package.
    EXPECT_EQ(read_text(dir / "b.bin"), b);
    EXPECT_TRUE(fs::exists(dir / "a.bin.ota"));
}

TEST(Cli, OversizedBoot2CopyEndsTheRunWithStatus1) {
    TempDir dir;
    // The single Boot2 entry allows 16 bytes in `size0`, while the boot2 file is 100 bytes. The
    // run must fail before any image is processed.
    write_text(dir / "pt.toml",
               "[[pt_entry]]\ntype = 1\nname = \"Boot2\"\ndevice = 0\naddress0 = 0\naddress1 = 0\n"
               "size0 = 16\nsize1 = 0\nlen = 0\n");
    fs::create_directory(dir / "brd");
    write_bytes(dir / "brd" / "boot2_x.bin", qm::Bytes(100, 0));
    write_text(dir / "app.bin", "QXNP" + std::string(60, '\0'));
    RunResult r = run_qmpost(
        {"--chipname", "qm520", "--imgfile", "app.bin", "--ptfile", "pt.toml", "--boot2file", "brd/boot2_x.bin"},
        dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("exceeds partition table size limit"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Process "), std::string::npos) << r.out;
    // Neither the boot2 copy nor the OTA file may be left behind.
    EXPECT_FALSE(fs::exists(dir / "boot2_x.bin"));
    EXPECT_FALSE(fs::exists(dir / "app.bin.ota"));
}

TEST(Cli, Changeconf) {
    TempDir dir;
    // Replacements apply in list order. "Firmware post process" becomes "FPP", which the second
    // pair then turns into "fpp", so the banner reads "fpp: v1.5.0" even though the chip name
    // fails.
    write_text(dir / "conf.toml", "replace_name_list = [[\"Firmware post process\", \"FPP\"], [\"FPP\", \"fpp\"]]\n");
    InDir ok({"--chipname", "qm999"}, {"QMPOST_CONF=" + (dir / "conf.toml").string()});
    EXPECT_TRUE(has_line(ok.r.out, "fpp: v1.5.0")) << ok.r.out;

    // The IV in this configuration does not end in eight zeros. Even `--releasenote` then exits 1
    // with the error on standard output, so the configuration is read before the note is printed.
    write_text(dir / "bad.toml", "[security]\niv = \"00112233445566778899aabbccddeeff\"\n");
    InDir bad({"--releasenote"}, {"QMPOST_CONF=" + (dir / "bad.toml").string()});
    EXPECT_EQ(bad.r.status, 1);
    EXPECT_NE(bad.r.out.find("[Error] " + (dir / "bad.toml").string()), std::string::npos) << bad.r.out;
    EXPECT_NE(bad.r.out.find("00000000"), std::string::npos) << bad.r.out;
    EXPECT_EQ(bad.r.err, "");

    // A configuration path that does not exist also ends the run with status 1 and names the file.
    InDir missing({"--releasenote"}, {"QMPOST_CONF=" + (dir / "none.toml").string()});
    EXPECT_EQ(missing.r.status, 1);
    EXPECT_NE(missing.r.out.find("none.toml"), std::string::npos) << missing.r.out;
}
