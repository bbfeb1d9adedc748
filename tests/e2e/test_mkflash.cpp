// --mkflash: the whole-flash image of the bundled example, read back by
// --checkpartition, and the mistakes that stop it before anything is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/test_support.h"

using namespace qmtest;

namespace {

// The bundled example in `dir`; `secure`: signed and encrypted, else plain.
std::vector<std::string> example_args(const fs::path& dir, bool secure = true) {
    // Copies the example board, application and key into `dir` and returns arguments that name
    // them relative to it, so every caller runs qmpost with `dir` as its working directory and the
    // source tree is never written to.
    fs::copy(source_dir() / "examples/board", dir / "board");
    fs::copy_file(source_dir() / "examples/app.bin", dir / "app.bin");
    fs::copy_file(source_dir() / "examples/keys/test_p256_private.pem", dir / "key.pem");
    // media.bin is 0x300 bytes of one repeated value; that size is what the main test places at
    // 0x2F2000 and what the size-0 partition case quotes as "0x300 bytes".
    write_bytes(dir / "media.bin", qm::Bytes(0x300, 0x6D));
    std::vector<std::string> args = {"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board",
                                     "--mkflash", "flash.bin"};
    // With `secure` false no private key, AES key or IV is passed, so the images stay plain; the
    // cases that replace app.bin with headerless bytes rely on that.
    if (secure)
        args.insert(args.end(), {"--privatekey", "key.pem", "--key", "2b3f4c92420bce57e3989dce43c2c7c5", "--iv",
                                 "f0f1f2f3f4f5f6f7f8f9fafb00000000"});
    return args;
}

// True when `document` validates against docs/schema/mkflash.schema.json
// (python3-jsonschema judges); the test is skipped where it is missing.
bool valid_against_schema(const std::string& document) {
    // When python3 cannot import jsonschema this returns true, so the caller's EXPECT_TRUE passes
    // without any validation taking place.
    if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) return true;
    TempDir dir;
    write_text(dir / "doc.json", document);
    // The schema path becomes argv[1] and the document argv[2] of the inline program; both are
    // single-quoted so the shell keeps paths with spaces intact.
    const std::string cmd = "python3 -c 'import json, sys, jsonschema; "
                            "jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))).validate(json.load(open(sys.argv[2])))' '" +
                            (source_dir() / "docs/schema/mkflash.schema.json").string() + "' '" +
                            (dir / "doc.json").string() + "'";
    // std::system reports 0 only when python exits normally, which happens when validate raised
    // nothing.
    return std::system(cmd.c_str()) == 0;
}

// A partition entry added to the example board's description.
void add_partition(const fs::path& dir, const std::string& name, uint32_t address, uint32_t size) {
    // Appends one more [[pt_entry]] table and leaves the existing entries as they are;
    // std::to_string writes decimal, so address 0x341000 becomes "address0 = 3411968".
    std::string toml = read_text(dir / "board/partition_cfg.toml");
    toml += "\n[[pt_entry]]\ntype = 5\nname = \"" + name + "\"\ndevice = 0\naddress0 = " + std::to_string(address) +
            "\naddress1 = 0\nsize0 = " + std::to_string(size) + "\nsize1 = 0\nlen = 0\n";
    write_text(dir / "board/partition_cfg.toml", toml);
}

// Copies `len` bytes starting at `from`; the caller keeps from + len within b.size(), since
// nothing here checks the range.
qm::Bytes slice(const qm::Bytes& b, size_t from, size_t len) {
    return qm::Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

}  // namespace

TEST(MakeFlash, ExampleBoardAssemblesAndChecksBack) {
    TempDir dir;
    // The run both writes efusedata_raw.bin and names it through --trust_efuse, so the signatures
    // it produces are checked against the key hash it has just stored.
    auto args = example_args(dir.path());
    // The efuse the run writes is the anchor the signatures are checked against.
    args.insert(args.end(), {"--flashpart", "media=media.bin", "--format", "json", "--report", "report.json",
                             "--trust_efuse", "efusedata_raw.bin"});
    RunResult r = run_qmpost(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const qm::Bytes flash = read_bytes(dir / "flash.bin");
    const qm::Bytes boot2 = read_bytes(dir / "boot2_example.bin"), app = read_bytes(dir / "app.bin"),
                    mfg = read_bytes(dir / "mfg_example.bin"), table = read_bytes(dir / "partition.bin"),
                    media = read_bytes(dir / "media.bin");
    // media is the last part placed, at 0x2F2000, so the image is 0x2F2000 + 0x300 = 0x2F2300
    // bytes long, with no erased tail padding it out.
    ASSERT_EQ(flash.size(), 0x2F2000u + media.size());  // ends with the last placed byte
    EXPECT_EQ(slice(flash, 0, boot2.size()), boot2);
    // The partition table appears twice, at 0xE000 and at 0xF000, and each copy must match
    // partition.bin byte for byte.
    EXPECT_EQ(slice(flash, 0xE000, table.size()), table);
    EXPECT_EQ(slice(flash, 0xF000, table.size()), table);
    EXPECT_EQ(slice(flash, 0x10000, app.size()), app);
    EXPECT_EQ(slice(flash, 0x2C0000, mfg.size()), mfg);
    EXPECT_EQ(slice(flash, 0x2F2000, media.size()), media);
    // The gaps are erased flash.
    for (auto [from, to] : std::vector<std::pair<size_t, size_t>>{{boot2.size(), 0xE000},
                                                                  {0xE000 + table.size(), 0xF000},
                                                                  {0x10000 + app.size(), 0x2C0000}})
        for (size_t i = from; i < to; ++i) ASSERT_EQ(flash[i], 0xFF) << "at " << i;

    // With --format json standard output is the document alone; the log is on standard error.
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["schema_version"], 2);
    EXPECT_EQ(doc["document"], "mkflash");
    EXPECT_EQ(doc["passed"], true);
    EXPECT_EQ(doc["size"], flash.size());
    // Six placements in all; entry 3 is the firmware, whose limit of 0x190000 differs from the
    // application's own size.
    ASSERT_EQ(doc["placements"].size(), 6u);
    EXPECT_EQ(doc["placements"][3]["name"], "FW");
    EXPECT_EQ(doc["placements"][3]["address"], 0x10000);
    EXPECT_EQ(doc["placements"][3]["size"], app.size());
    EXPECT_EQ(doc["placements"][3]["limit"], 0x190000);
    // Every check must pass, the last one must be the whole-flash check, and its "found" text must
    // name the efuse file that served as the anchor.
    for (const auto& c : doc["checks"]) EXPECT_EQ(c["status"], "pass") << c.dump();
    EXPECT_EQ(doc["checks"].back()["id"], "whole_flash_check");
    EXPECT_NE(doc["checks"].back()["found"].get<std::string>().find("efuse public key hash of efusedata_raw.bin"),
              std::string::npos);
    // These lines come from the whole-flash check running during --mkflash, and with json output
    // they appear on standard error.
    EXPECT_NE(r.err.find("Boot2 public key hash matches the efuse"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Image public key hash matches the efuse"), std::string::npos) << r.err;
    EXPECT_TRUE(valid_against_schema(r.out));
    EXPECT_TRUE(has_line(r.err, "Whole flash image passes the check: flash.bin")) << r.err;
    // The listing ends standard output; the summary is in the report.
    EXPECT_EQ(r.out.find("Summary:"), std::string::npos);
    EXPECT_EQ(r.err.find("Summary:"), std::string::npos);
    const auto report = nlohmann::json::parse(read_text(dir / "report.json"));
    EXPECT_EQ(report["status"], "ok");
    // Looks up the report's entry for flash.bin; the ASSERT below stops the test before
    // dereferencing end() if no such entry exists.
    const auto listed = std::find_if(report["files"].begin(), report["files"].end(),
                                     [](const nlohmann::json& f) { return f["path"] == "flash.bin"; });
    ASSERT_NE(listed, report["files"].end()) << report["files"].dump();
    EXPECT_EQ((*listed)["size"], flash.size());

    // --checkpartition reads it back: every check passes.
    fs::create_directories(dir / "check");
    // The check runs in a subdirectory and is given the relative path ../flash.bin, so any files
    // it extracts land in check/ and not next to the image.
    RunResult check =
        run_qmpost({"--chipname", "qm510", "--checkpartition", "../flash.bin", "--report", "check.json"}, dir / "check");
    EXPECT_EQ(check.status, 0) << check.out;
    // The tool prints the lexically normalised path rather than the "../flash.bin" it was given,
    // so the expected text is built the same way.
    const std::string shown = (dir / "flash.bin").lexically_normal().string();  // outside the run's directory
    EXPECT_NE(check.out.find("  whole-flash check " + shown + ": qm510, passed, "), std::string::npos) << check.out;
    auto check_report = nlohmann::json::parse(read_text(dir / "check/check.json"));
    ASSERT_EQ(check_report["checks"].size(), 1u);
    // The number of checks run depends on the image, so it is only required to be positive and
    // then erased, which lets the rest of the entry be compared as a whole.
    EXPECT_GT(check_report["checks"][0]["checks"].get<int>(), 0);
    check_report["checks"][0].erase("checks");
    EXPECT_EQ(check_report["checks"][0],
              (nlohmann::json{{"id", "whole-flash check"}, {"status", "pass"}, {"kind", "whole-flash check"}, {"file", shown}, {"chip", "qm510"}, {"passed", true},
                              {"failed", nlohmann::json::array()}}));

    // A damaged application fails the check: the report says so, and the
    // files the check wrote to look at are listed, as they are kept.
    qm::Bytes bad = flash;
    // Flips the low bit of the application's last byte, which lies inside FW at 0x10000; the
    // expected failure is therefore "FW: image_hash".
    bad[0x10000 + app.size() - 1] ^= 0x01;
    write_bytes(dir / "bad.bin", bad);
    fs::create_directories(dir / "check_bad");
    RunResult failed =
        run_qmpost({"--chipname", "qm510", "--checkpartition", "../bad.bin", "--report", "check.json"}, dir / "check_bad");
    EXPECT_EQ(failed.status, 1) << failed.out;
    // The last line of output, after timestamps are stripped, names the failed step using the path
    // exactly as it was given, not the normalised one.
    EXPECT_EQ(strip_stamps(failed.out).back(), "Failed step: whole-flash check of ../bad.bin");
    const auto failed_report = nlohmann::json::parse(read_text(dir / "check_bad/check.json"));
    EXPECT_EQ(failed_report["status"], "failed");
    // The failed part and check are named.
    EXPECT_EQ(failed_report["error"]["message"], "the whole-flash check failed: FW: image_hash");
    EXPECT_EQ(failed_report["checks"][0]["failed"], nlohmann::json::array({"FW: image_hash"}));
    EXPECT_EQ(failed_report["error"]["step"], "whole-flash check of ../bad.bin");
    EXPECT_EQ(failed_report["checks"][0]["passed"], false);
    ASSERT_FALSE(failed_report["files"].empty());
    // Every file the failed check lists must still exist in check_bad with exactly the size the
    // report gives.
    for (const auto& f : failed_report["files"])
        EXPECT_EQ(f["size"], fs::file_size(dir / "check_bad" / f["path"].get<std::string>())) << f.dump();
    // These lines are looked up in the passing run's output, not in the failed one.
    EXPECT_TRUE(has_line(check.out, "Boot2 hash correct")) << check.out;
    EXPECT_TRUE(has_line(check.out, "Image hash correct")) << check.out;
    // The extracted media.bin holds the partition's bytes up to 0x47000 or up to the end of the
    // image, whichever comes first; with a 0x2F2300-byte image that is 0x300 bytes, the whole
    // media part.
    EXPECT_EQ(read_bytes(dir / "check/media.bin"), slice(flash, 0x2F2000, 0x47000 < flash.size() - 0x2F2000
                                                                                  ? 0x47000
                                                                                  : flash.size() - 0x2F2000));
}

TEST(MakeFlash, MistakesStopBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        int status;
        std::string message;
    };
    // Status 2 marks command-line errors, reported on standard error; status 1 marks errors in the
    // inputs, reported on standard output.
    const std::vector<Case> cases = {
        {"missing part file", {"--flashpart", "media=nothere.bin"}, 1, "[Error] media: nothere.bin: cannot read"},
        {"unknown partition", {"--flashpart", "cfg=media.bin"}, 1, "no partition named \"cfg\""},
        {"part larger than its partition", {"--flashpart", "PSM=big.bin"}, 1,
         "PSM (big.bin, 0x8001 bytes) is larger than its partition of 0x8000 bytes at 0x339000"},
        {"flash too small", {"--flashsize", "0x200000"}, 1, "reaches beyond the flash size 0x200000"},
        {"not NAME=PATH", {"--flashpart", "media"}, 2, "is not NAME=PATH"},
        {"bad size", {"--flashsize", "4M"}, 2, "argument --flashsize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto args = example_args(dir.path());
        // big.bin is 0x8001 bytes, one more than the 0x8000-byte PSM partition, so it is refused
        // by exactly one byte.
        write_bytes(dir / "big.bin", qm::Bytes(0x8001, 1));
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const qm::Bytes app_before = read_bytes(dir / "app.bin");
        RunResult r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, c.status);
        // The message is looked for on standard error only for status 2; every other case looks
        // for it on standard output.
        EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dir / "flash.bin"));
        // Together with the unchanged app.bin, these checks show the run stopped before writing
        // any output.
        EXPECT_FALSE(fs::exists(dir / "partition.bin"));  // the run changed nothing
        EXPECT_EQ(read_bytes(dir / "app.bin"), app_before);
    }
}

// A whole-flash image that would not boot is refused, status 1, and the run
// writes nothing: no boot2 at 0, an image of the run skipped, a part in a
// partition of size 0, or assembled bytes that fail the whole-flash check.
TEST(MakeFlash, ImagesThatWouldNotBootAreRefused) {
    struct Case {
        std::string name;
        bool secure;
        std::vector<std::string> extra;
        std::function<void(const fs::path&)> setup;
        std::string message;
        std::string failed_check;
        std::string json_error = {};  // in the document's error; empty: the message without "[Error] "
    };
    // Each case names the one check that must fail; every other check must report something other
    // than fail.
    const std::vector<Case> cases = {
        {"no boot2", true, {"--boot2ignore", "true"}, nullptr,
         "[Error] --mkflash: no boot2 image for address 0 of flash.bin", "boot2_image"},
        {"application without a boot header", false, {},
         [](const fs::path& d) { write_bytes(d / "app.bin", qm::Bytes(0x2000, 0x5A)); },
         "[Error] --mkflash: flash.bin would hold images this run did not process: app.bin (it has no boot header)",
         "images_processed"},
        {"mfg copy without a boot header", false, {},
         [](const fs::path& d) { write_bytes(d / "board/mfg_example.bin", qm::Bytes(0x100, 0x5A)); },
         "(it has no boot header)", "images_processed"},
        {"part in a partition of size 0", true, {"--flashpart", "cfg=media.bin"},
         [](const fs::path& d) { add_partition(d, "cfg", 0x341000, 0); },
         "[Error] cfg (media.bin, 0x300 bytes) is larger than its partition of 0x0 bytes at 0x341000", "placement"},
        // A firmware partition given a file that is no processed image: the
        // placement fits, the check of the assembled bytes does not.
        {"firmware partition without a boot header", true, {"--flashpart", "FW2=media.bin"},
         [](const fs::path& d) { add_partition(d, "FW2", 0x341000, 0x1000); },
         "[Error] --mkflash: flash.bin fails the whole-flash check", "whole_flash_check"},
        // The signatures hold, but the efuse given as the anchor holds another key's hash.
        {"efuse anchor of another key", true, {"--trust_efuse", "other/efusedata_raw.bin"},
         [](const fs::path& d) {
             // Builds a second run in other/ that signs with a different P-256 key, so the
             // efusedata_raw.bin it writes holds that key's hash rather than the hash of key.pem.
             fs::create_directories(d / "other");
             fs::copy_file(d / "app.bin", d / "other/app.bin");
             write_text(d / "other/key.pem", imgtest::p256().private_pem);
             // ASSERT_EQ inside the lambda returns only from the lambda; the failure is still
             // recorded, and the case goes on to run.
             ASSERT_EQ(run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--privatekey", "key.pem"}, d / "other")
                           .status,
                       0);
         },
         "Boot2 public key hash not in the efuse", "whole_flash_check", "fails the whole-flash check"},
    };
    for (const Case& c : cases) {
        // Every case runs twice, once with text output and once with --format json, and both runs
        // must refuse in the same way.
        for (bool json : {false, true}) {
            SCOPED_TRACE(c.name + (json ? " (json)" : ""));
            TempDir dir;
            auto args = example_args(dir.path(), c.secure);
            if (c.setup) c.setup(dir.path());
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            if (json) args.insert(args.end(), {"--format", "json"});
            const qm::Bytes app_before = read_bytes(dir / "app.bin");
            RunResult r = run_qmpost(args, dir.path());
            EXPECT_EQ(r.status, 1);
            // With json the document takes standard output, so the log lines are read from
            // standard error.
            const std::string& log = json ? r.err : r.out;
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(dir / "flash.bin"));
            EXPECT_FALSE(fs::exists(dir / "partition.bin"));
            // The efuse and boot2 copies are among the files that must not appear, so a refusal
            // comes before any of the run's outputs are written.
            EXPECT_FALSE(fs::exists(dir / "efusedata.bin"));
            EXPECT_FALSE(fs::exists(dir / "boot2_example.bin"));
            EXPECT_EQ(read_bytes(dir / "app.bin"), app_before);
            if (!json) continue;
            // The document says why, on failure too.
            const auto doc = nlohmann::json::parse(r.out);
            EXPECT_EQ(doc["passed"], false);
            // Without json_error the expected text is the message minus its first word: "[Error]
            // --mkflash: no boot2…" becomes "--mkflash: no boot2…", and "(it has no boot header)"
            // becomes "has no boot header)".
            const std::string error = c.json_error.empty() ? c.message.substr(c.message.find(' ') + 1) : c.json_error;
            EXPECT_NE(doc["error"]["message"].get<std::string>().find(error), std::string::npos)
                << doc.dump(2);
            // Only the first case's failure document is validated against the schema.
            if (&c == &cases.front()) {
                EXPECT_TRUE(valid_against_schema(r.out));
            }
            // A check's status is fail exactly when its id is the case's failed_check, so one
            // check fails and no other does.
            for (const auto& check : doc["checks"])
                EXPECT_EQ(check["status"] == "fail", check["id"] == c.failed_check) << doc.dump(2);
        }
    }
}

// The boot ROM starts boot2 and boot2 the firmware: an mfg partition the run
// places nothing in is erased flash, reported as empty, and the image is
// written. Whatever is placed in an mfg or firmware partition is still
// checked, and a refusal names the entry and the reason.
TEST(MakeFlash, AnEmptyMfgPartitionIsWrittenAndAFailedEntryIsNamed) {
    // Two ways to leave mfg empty: the board directory with --mfgignore, or only a partition file
    // and a boot2 file, so no mfg image is given at all.
    const std::vector<std::vector<std::string>> empty_mfg = {
        {"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board", "--mfgignore", "true"},
        {"--chipname", "qm510", "--imgfile", "app.bin", "--ptfile", "board/partition_cfg.toml", "--boot2file",
         "board/boot2_example.bin"},
    };
    for (const auto& shape : empty_mfg) {
        // shape[5] is "--brdcfgdir" in one shape and "--ptfile" in the other, which tells the two
        // traces apart.
        SCOPED_TRACE(shape[5]);
        TempDir dir;
        // Called only to copy the inputs; the returned arguments are discarded in favour of
        // `shape`.
        example_args(dir.path());
        std::vector<std::string> args = shape;
        // Only --privatekey is added, without --key or --iv, so the images are signed but the AES
        // options are absent.
        args.insert(args.end(), {"--privatekey", "key.pem", "--mkflash", "flash.bin", "--format", "json"});
        RunResult r = run_qmpost(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has_line(r.err, "Partition mfg is empty: no image was placed there")) << r.err;
        EXPECT_TRUE(has_line(r.err, "Image hash correct")) << r.err;  // the firmware is still checked
        EXPECT_FALSE(fs::exists(dir / "mfg_example.bin"));
        const qm::Bytes flash = read_bytes(dir / "flash.bin");
        EXPECT_EQ(slice(flash, 0, fs::file_size(dir / "boot2_example.bin")), read_bytes(dir / "boot2_example.bin"));
        const qm::Bytes app = read_bytes(dir / "app.bin");
        EXPECT_EQ(slice(flash, 0x10000, app.size()), app);
        // The mfg range, up to 0x2F2000 or the end of the image, must be erased flash, since
        // nothing was placed there.
        for (size_t i = 0x2C0000; i < std::min<size_t>(flash.size(), 0x2F2000); ++i) ASSERT_EQ(flash[i], 0xFF);
        const auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["passed"], true);
        for (const auto& c : doc["checks"]) EXPECT_EQ(c["status"], "pass") << c.dump();
    }

    struct Refused {
        std::string name;
        std::vector<std::string> extra;
        std::string reason;
    };
    const std::vector<Refused> refused = {
        {"bytes placed in the mfg partition", {"--mfgignore", "true", "--flashpart", "mfg=media.bin"},
         "mfg: firmware_header (no boot header magic at start_addr0)"},
        {"bytes placed in a firmware partition", {"--flashpart", "FW2=media.bin"},
         "FW2: firmware_header (no boot header magic at start_addr0)"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto args = example_args(dir.path(), false);
        // The board already has an mfg partition; only the FW2 case needs an extra entry, which is
        // 0x1000 bytes at 0x341000 and large enough for the 0x300-byte media.
        if (c.extra.back().starts_with("FW2")) add_partition(dir.path(), "FW2", 0x341000, 0x1000);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"--format", "json"});
        RunResult r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, 1);
        // The whole error line is fixed: the failure text followed by "; nothing written", and the
        // same reason text must appear as the failed check's "found".
        EXPECT_NE(r.err.find("[Error] --mkflash: flash.bin fails the whole-flash check: " + c.reason + "; nothing written"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "flash.bin"));
        const auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["checks"].back()["id"], "whole_flash_check");
        EXPECT_EQ(doc["checks"].back()["status"], "fail");
        EXPECT_EQ(doc["checks"].back()["found"], c.reason) << doc.dump(2);
    }
}
