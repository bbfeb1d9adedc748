// What a run shows around its log lines: colour and progress only on a
// terminal, --version, --quiet, the summary and the JSON report of the
// bundled example and of a failing run, the pincode prompt on standard error,
// and the option suggested for a mistyped one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace qmtest;
using nlohmann::json;
using qm::Bytes;

namespace {

const std::string kEsc = "\x1b[";
// The exact coloured form of the IV error line, matched as a substring, so stamps or other text
// around it on the same line do not matter.
const std::string kRedIvLine = "\x1b[31m[Error] AES IV length error\x1b[39m";

// The bundled example copied into a fresh directory, with the options of
// examples/run_example.sh.
struct Example {
    // Each Example owns its own directory, so two Examples in one test, as in
    // SummaryAndReportOfTheExample, start from separate copies and never see each other's outputs.
    TempDir dir;
    Example() {
        // Copies come from the source tree, so the runs, which write their outputs into their
        // working directory, never touch the checked-in example.
        const fs::path ex = source_dir() / "examples";
        fs::copy_file(ex / "app.bin", dir / "app.bin");
        fs::copy(ex / "board", dir / "board", fs::copy_options::recursive);
        fs::copy(ex / "keys", dir / "keys", fs::copy_options::recursive);
    }
    // The default key is 32 hex digits, that is 16 bytes;
    // AFailedRunNamesItsStepAndStillWritesTheReport passes a 40-digit key here to make the run
    // fail. All paths are relative, so a run must use the example directory as its working
    // directory.
    static std::vector<std::string> args(const std::string& key = "2b7e151628aed2a6abf7158809cf4f3c") {
        return {"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board", "--privatekey",
                "keys/test_p256_private.pem", "--key", key, "--iv", "f0f1f2f3f4f5f6f7f8f9fafb00000000"};
    }
    // Extra options go after the fixed ones, and the working directory is the example directory,
    // so the relative paths from args resolve to the copies.
    RunResult run(std::vector<std::string> extra = {}, const std::string& key = "2b7e151628aed2a6abf7158809cf4f3c") {
        std::vector<std::string> a = args(key);
        a.insert(a.end(), extra.begin(), extra.end());
        return run_qmpost(a, dir.path());
    }
};

// Returns the lines after the first line that equals first exactly, once strip_stamps has split
// the output. The result is empty both when that line is missing and when it is the last line, so
// asserting non-empty covers both. Example: lines {"a", "Summary:", "  wrote x"} with first
// "Summary:" give {"  wrote x"}.
std::vector<std::string> lines_after(const std::string& out, const std::string& first) {
    std::vector<std::string> lines = strip_stamps(out);
    auto it = std::find(lines.begin(), lines.end(), first);
    return it == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, lines.end());
}

}  // namespace

TEST(Output, ColourOnlyOnATerminalUnlessAskedOtherwise) {
    TempDir dir;
    // A too-short IV fails the first check before any file is needed, so every case below exits 1
    // with the same error line and an empty directory suffices.
    const std::vector<std::string> failing = {"--chipname", "qm510", "--iv", "short"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = failing;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // on_terminal chooses a run attached to a terminal over a piped one; env adds environment
    // entries; colour is whether the coloured error line is expected.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool on_terminal;
        std::vector<std::string> env;
        bool colour;
    };
    // The table fixes the precedence: an explicit --color always or never beats both the terminal
    // test and NO_COLOR, NO_COLOR counts only when it is non-empty, and --color=auto behaves as if
    // no option were given.
    const Case cases[] = {
        {"pipe", failing, false, {}, false},
        {"terminal", failing, true, {}, true},
        {"terminal, NO_COLOR set", failing, true, {"NO_COLOR=1"}, false},
        {"terminal, NO_COLOR empty", failing, true, {"NO_COLOR="}, true},
        {"terminal, --color never", with({"--color", "never"}), true, {}, false},
        {"terminal, --color auto", with({"--color=auto"}), true, {}, true},
        {"pipe, --color always", with({"--color", "always"}), false, {}, true},
        {"pipe, --color always beats NO_COLOR", with({"--color", "always"}), false, {"NO_COLOR=1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string shown;
        // For terminal runs the log is read from what the terminal received; piped runs are read
        // from standard output.
        if (c.on_terminal) {
            TerminalRun r = run_qmpost_on_terminal(c.args, dir.path(), true, true, c.env);
            EXPECT_EQ(r.status, 1);
            shown = r.terminal;
        } else {
            RunResult r = run_qmpost(c.args, dir.path(), {}, c.env);
            EXPECT_EQ(r.status, 1);
            shown = r.out;
        }
        if (c.colour) {
            EXPECT_NE(shown.find(kRedIvLine), std::string::npos) << shown;
        } else {
            // Without colour, no escape sequence of any kind may appear, yet the same message must
            // still be there as a plain line.
            EXPECT_EQ(shown.find(kEsc), std::string::npos) << shown;
            EXPECT_TRUE(has_line(shown, "[Error] AES IV length error")) << shown;
        }
    }
    // An unknown --color value is a usage error with status 2 on standard error, unlike the status
    // 1 of the failed runs above.
    RunResult bad = run_qmpost(with({"--color", "sometimes"}), dir.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--color: invalid choice: 'sometimes'"), std::string::npos) << bad.err;
}

TEST(Output, XzProgressOnlyWhenStandardErrorIsATerminal) {
    TempDir dir;
    // A 5 MiB image (the example's application, padded) crosses the progress threshold.
    Bytes image = read_bytes(source_dir() / "examples" / "app.bin");
    // 5u << 20 is 5 * 1048576 = 5242880 bytes, which is the 5.0 MiB in the expected progress line;
    // 0x5a only fills the added space.
    image.resize(5u << 20, 0x5a);
    write_bytes(dir / "big.bin", image);
    // The unpadded application stays below the progress threshold, so even on a terminal nothing
    // is drawn for it.
    write_bytes(dir / "small.bin", read_bytes(source_dir() / "examples" / "app.bin"));
    const std::vector<std::string> big = {"--chipname", "qm510", "--imgfile", "big.bin"};

    TerminalRun tty = run_qmpost_on_terminal(big, dir.path(), false, true);
    ASSERT_EQ(tty.status, 0) << tty.out << tty.terminal;
    // The final progress line starts with a carriage return, so each update overwrites the one
    // before, and it ends with a newline at 100%. The 20% check shows that intermediate updates
    // were drawn as well.
    EXPECT_NE(tty.terminal.find("\rxz big.bin: 100% of 5.0 MiB\n"), std::string::npos) << tty.terminal;
    EXPECT_NE(tty.terminal.find("xz big.bin:  20%"), std::string::npos) << tty.terminal;
    EXPECT_EQ(tty.out.find("xz big.bin"), std::string::npos);  // not in the log
    // Kept to show below that the compressed output does not depend on whether progress was drawn.
    const Bytes xz_with_progress = read_bytes(dir / "big.xz");

    RunResult piped = run_qmpost(big, dir.path());
    ASSERT_EQ(piped.status, 0);
    // Piped, standard error stays entirely empty: no progress text is written at all.
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(read_bytes(dir / "big.xz"), xz_with_progress);  // the same stream either way

    TerminalRun small = run_qmpost_on_terminal({"--chipname", "qm510", "--imgfile", "small.bin"}, dir.path(), false,
                                               true);
    ASSERT_EQ(small.status, 0);
    EXPECT_EQ(small.terminal, "");
}

TEST(Output, VersionNamesTheLibrariesLinked) {
    TempDir dir;
    RunResult r = run_qmpost({"--version"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = strip_stamps(r.out);
    // Exactly four lines: the tool's name and version, then one line per library. OpenSSL and zlib
    // lines are taken from the linked libraries themselves; liblzma is matched only by its shape,
    // three dotted numbers and any suffix.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "qmpost v1.5.0");
    EXPECT_EQ(lines[1], OpenSSL_version(OPENSSL_VERSION));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(liblzma \d+\.\d+\.\d+.*)"))) << lines[2];
    EXPECT_EQ(lines[3], std::string("zlib ") + zlibVersion());
}

TEST(Output, QuietKeepsWarningsErrorsAndTheSummary) {
    Example ex;
    // An empty board directory lets the run succeed with a warning, which gives one run that has
    // info lines to drop, a warning to keep and a summary.
    fs::create_directory(ex.dir / "empty_board");
    RunResult r = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "empty_board", "--quiet"},
                             ex.dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Chipname:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Image hash"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[Warning] No "), std::string::npos) << r.out;
    EXPECT_TRUE(has_line(r.out, "Summary:")) << r.out;
    // The size printed must be the file's real size on disk, read after the run.
    EXPECT_TRUE(has_line(r.out, "  wrote app.xz (" + std::to_string(fs::file_size(ex.dir / "app.xz")) + " bytes)"))
        << r.out;

    RunResult failing = run_qmpost({"--chipname", "qm510", "--iv", "short", "--quiet"}, ex.dir.path());
    EXPECT_EQ(failing.status, 1);
    // A failing quiet run logs only the error and the failed step, nothing else.
    EXPECT_EQ(strip_stamps(failing.out),
              (std::vector<std::string>{"[Error] AES IV length error",
                                        "Failed step: checking the chip name and the IV"}));
}

TEST(Output, SummaryAndReportOfTheExample) {
    {
        // A report that cannot be written fails the run, and its outputs stay as they were.
        Example ex;
        // The directory missing is never created, so writing the report fails; the error goes to
        // standard error rather than the log.
        RunResult r = ex.run({"--report", "missing/report.json"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("missing/report.json: cannot write"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(ex.dir / "partition.bin"));
    }
    Example fresh;
    // Here out exists, so the same form of report path can be written.
    fs::create_directory(fresh.dir / "out");
    RunResult r = fresh.run({"--report", "out/report.json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The summary follows every line the run logged before.
    std::vector<std::string> summary = lines_after(r.out, "Summary:");
    ASSERT_FALSE(summary.empty()) << r.out;
    EXPECT_NE(r.out.find("Create xz ota file: app.xz.ota"), std::string::npos);
    // Positions in the raw output show the ota line comes before the Summary heading.
    EXPECT_LT(r.out.find("Create xz ota file: app.xz.ota"), r.out.find("Summary:"));

    const json report = json::parse(read_text(fresh.dir / "out" / "report.json"));
    EXPECT_EQ(report["report_version"], 1);
    EXPECT_EQ(report["qmpost_version"], "v1.5.0");
    EXPECT_EQ(report["status"], "ok");
    EXPECT_EQ(report["exit_status"], 0);
    EXPECT_TRUE(report["error"].is_null());

    // Images: the application first, then the boot2 and mfg copies; each
    // hash is the one the log showed for that image.
    std::vector<std::string> logged_hashes;
    // Each hash line reads Image hash: b'<hex>'; the prefix is 14 characters, so for a hash of n
    // characters the line holds 14 + n + 1 characters and substr(14, n) returns exactly the hash
    // without the closing quote.
    for (const std::string& line : strip_stamps(r.out))
        if (line.rfind("Image hash: b'", 0) == 0) logged_hashes.push_back(line.substr(14, line.size() - 15));
    const json& images = report["images"];
    ASSERT_EQ(images.size(), 3u);
    ASSERT_EQ(logged_hashes.size(), 3u);
    const std::vector<std::string> names = {"app.bin", "boot2_example.bin", "mfg_example.bin"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(images[i]["path"], names[i]);
        EXPECT_EQ(images[i]["chip"], "qm510");
        EXPECT_EQ(images[i]["kind"], "flash");
        EXPECT_EQ(images[i]["signed"], true);
        EXPECT_EQ(images[i]["signature"], "ECDSA P-256 / SHA-256");
        EXPECT_EQ(images[i]["key_source"], "PEM file keys/test_p256_private.pem");
        EXPECT_EQ(images[i]["encrypted"], true);
        EXPECT_EQ(images[i]["encryption"], "AES-128-CTR");
        EXPECT_EQ(images[i]["hash"], logged_hashes[i]);
        // Each image also has one summary line that repeats, in fixed order, the report's chip,
        // kind, signature, key source, encryption and the logged hash.
        EXPECT_NE(std::find(summary.begin(), summary.end(),
                            "  image " + names[i] +
                                ": qm510, flash image, signed ECDSA P-256 / SHA-256 (PEM file keys/test_p256_private.pem), "
                                "encrypted AES-128-CTR, hash " + logged_hashes[i]),
                  summary.end());
    }

    // Files: every file listed has the size on disk, and every file of the
    // folder that the run made or rewrote is listed.
    std::set<std::string> listed;
    // Each listed path is relative to the run directory, and its size in the report and in the
    // summary's wrote line must both equal the size on disk.
    for (const json& f : report["files"]) {
        const std::string path = f["path"];
        listed.insert(path);
        EXPECT_EQ(f["size"], fs::file_size(fresh.dir / path)) << path;
        EXPECT_NE(std::find(summary.begin(), summary.end(),
                            "  wrote " + path + " (" + std::to_string(fs::file_size(fresh.dir / path)) + " bytes)"),
                  summary.end())
            << path;
    }
    // Only top-level regular files count, so the board, keys and out directories are not compared.
    // Equality means app.bin, copied in before the run, must be listed as well.
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(fresh.dir.path()))
        if (e.is_regular_file()) on_disk.insert(e.path().filename().string());
    EXPECT_EQ(listed, on_disk);

    // Size checks against the partition table of the example board.
    const json& checks = report["size_checks"];
    // The order is fixed: the mfg partition, then FW, then the compressed image.
    ASSERT_EQ(checks.size(), 3u) << checks.dump();
    EXPECT_EQ(checks[0]["partition"], "mfg");
    EXPECT_EQ(checks[0]["file"], "mfg_example.bin");
    EXPECT_EQ(checks[1]["partition"], "FW");
    EXPECT_EQ(checks[1]["file"], "app.bin");
    EXPECT_EQ(checks[2]["file"], "app.xz");
    for (const json& c : checks) {
        EXPECT_EQ(c["size"], fs::file_size(fresh.dir / c["file"].get<std::string>()));
        // room is limit minus size, so it turns negative exactly when a file would not fit; here
        // every file must fit.
        EXPECT_EQ(c["room"], c["limit"].get<int64_t>() - c["size"].get<int64_t>());
        EXPECT_EQ(c["fits"], true);
    }
    EXPECT_EQ(checks[1]["limit"], 1638400);  // FW size0 of partition_cfg.toml

    // One efuse file, updated for each image: what it set, no key values.
    ASSERT_EQ(report["efuse"].size(), 1u);
    EXPECT_EQ(report["efuse"][0]["path"], "efusedata.bin");
    // The sets list names what was written, with the key material described only by its length.
    EXPECT_EQ(report["efuse"][0]["sets"],
              json({"signature type 1", "public key hash (32 bytes)", "encryption type 1", "flash AES key (16 bytes)"}));
    // The search starts at the Summary heading, so the AES key given on the command line must not
    // appear anywhere from there on.
    EXPECT_EQ(r.out.find("2b7e151628aed2a6abf7158809cf4f3c", r.out.find("Summary:")), std::string::npos);
}

TEST(Output, AFailedRunNamesItsStepAndStillWritesTheReport) {
    Example ex;
    const Bytes app_before = read_bytes(ex.dir / "app.bin");
    // A 20-byte key: the run fails while the application image is processed.
    RunResult r = ex.run({"--report", "report.json"}, "2b7e151628aed2a6abf7158809cf4f3c01020304");
    ASSERT_EQ(r.status, 1) << r.out;
    std::vector<std::string> lines = strip_stamps(r.out);
    ASSERT_GE(lines.size(), 2u);
    // The last log line names the failing step, and a failed run prints no summary.
    EXPECT_EQ(lines.back(), "Failed step: processing image app.bin") << r.out;
    EXPECT_EQ(r.out.find("Summary:"), std::string::npos);

    const json report = json::parse(read_text(ex.dir / "report.json"));
    EXPECT_EQ(report["status"], "failed");
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["error"]["step"], "processing image app.bin");
    EXPECT_FALSE(report["error"]["message"].get<std::string>().empty());
    // The report's error message must also appear in the log, so both tell of the same failure.
    EXPECT_NE(r.out.find(report["error"]["message"].get<std::string>()), std::string::npos) << r.out;
    EXPECT_EQ(report["files"], json::array());  // nothing was written
    EXPECT_EQ(read_bytes(ex.dir / "app.bin"), app_before);
    EXPECT_FALSE(fs::exists(ex.dir / "partition.bin"));
    // No file with .tmp in its name may remain in the directory after the failure.
    for (const auto& e : fs::directory_iterator(ex.dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // A usage error after the command line was read is reported too.
    RunResult usage = ex.run({"--report", "usage.json", "--color", "maybe"});
    // A usage error exits 2, and the report records that same exit status.
    EXPECT_EQ(usage.status, 2);
    const json usage_report = json::parse(read_text(ex.dir / "usage.json"));
    EXPECT_EQ(usage_report["exit_status"], 2);
    EXPECT_NE(usage_report["error"]["message"].get<std::string>().find("--color"), std::string::npos);
}

TEST(Output, MistypedOptionGetsASuggestion) {
    TempDir dir;
    struct Case {
        std::string written, suggestion;
    };
    // Close misspellings, such as swapped letters or a single dash, must name the intended option;
    // a word close to no option gets the unrecognized error without any suggestion.
    for (const Case& c : std::vector<Case>{{"--privatkey", "--privatekey"},
                                           {"--chipnmae", "--chipname"},
                                           {"-imgfile", "--imgfile"},
                                           {"--qiuet", "--quiet"},
                                           {"--zzzzzzzzzz", ""}}) {
        SCOPED_TRACE(c.written);
        RunResult r = run_qmpost({c.written, "x"}, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("error: unrecognized argument: " + c.written + "\n"), std::string::npos) << r.err;
        // The suggestion must stand on a line of its own, between newlines.
        if (c.suggestion.empty()) EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
        else EXPECT_NE(r.err.find("\ndid you mean " + c.suggestion + "?\n"), std::string::npos) << r.err;
    }
}

TEST(Output, VerifyKeepsStandardOutputForItsReportAndTellsTheOutcomeInTheReport) {
    Example ex;
    // The verify run reads app.bin and efusedata_raw.bin, and Example copies in neither efuse
    // file, so this run must leave both in the directory.
    ASSERT_EQ(ex.run().status, 0);
    const std::vector<std::string> verify = {"--chipname", "qm510", "--verify", "app.bin", "--format", "json",
                                             "--trust_efuse", "efusedata_raw.bin", "--report", "verify.json"};
    // The ids of the checks that failed, as the verification report lists them.
    auto failed_ids = [](const json& doc) {
        // Collects the ids of the checks whose status is fail, in the order the document lists
        // them.
        json ids = json::array();
        for (const json& c : doc["checks"])
            if (c["status"] == "fail") ids.push_back(c["id"]);
        return ids;
    };

    RunResult good = run_qmpost(verify, ex.dir.path());
    ASSERT_EQ(good.status, 0) << good.out << good.err;
    const json doc = json::parse(good.out);  // the whole of standard output: no summary behind it
    json report = json::parse(read_text(ex.dir / "verify.json"));
    EXPECT_EQ(report["status"], "ok");
    ASSERT_EQ(report["checks"].size(), 1u);
    // The single verify entry records the document's number of checks, and its failed list is
    // empty when every check passed.
    EXPECT_EQ(report["checks"][0], (json{{"id", "verify"}, {"status", "pass"}, {"kind", "verify"}, {"file", "app.bin"}, {"chip", "qm510"}, {"passed", true},
                                         {"checks", doc["checks"].size()}, {"failed", json::array()}}));
    EXPECT_EQ(report["files"], json::array());  // verifying writes nothing

    Bytes damaged = read_bytes(ex.dir / "app.bin");
    // Flipping the lowest bit of the last byte damages the image without changing its size;
    // verification then fails, yet standard output still parses as a whole JSON document.
    damaged.back() ^= 0x01;
    write_bytes(ex.dir / "app.bin", damaged);
    RunResult bad = run_qmpost(verify, ex.dir.path());
    ASSERT_EQ(bad.status, 1) << bad.out << bad.err;
    const json bad_doc = json::parse(bad.out);
    report = json::parse(read_text(ex.dir / "verify.json"));
    EXPECT_EQ(report["status"], "failed");
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["error"]["step"], "verify of app.bin");
    // The message is built from the document's own counts; for example, 2 failures among 9 checks
    // give "verification failed: 2 of 9 checks failed".
    EXPECT_EQ(report["error"]["message"], fmt::format("verification failed: {} of {} checks failed",
                                                      bad_doc["failures"].get<int>(), bad_doc["checks"].size()));
    EXPECT_EQ(report["checks"][0]["passed"], false);
    EXPECT_EQ(report["checks"][0]["failed"], failed_ids(bad_doc));
    EXPECT_FALSE(report["checks"][0]["failed"].empty());
}
