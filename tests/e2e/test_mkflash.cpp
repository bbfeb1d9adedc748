// --mkflash: the whole-flash image of the bundled example, read back by
// --checkpartition, and the mistakes that stop it before anything is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace qmtest;

namespace {

std::vector<std::string> example_args(const fs::path& dir) {
    fs::copy(source_dir() / "examples/board", dir / "board");
    fs::copy_file(source_dir() / "examples/app.bin", dir / "app.bin");
    fs::copy_file(source_dir() / "examples/keys/test_p256_private.pem", dir / "key.pem");
    write_bytes(dir / "media.bin", qm::Bytes(0x300, 0x6D));
    return {"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board", "--privatekey", "key.pem",
            "--key", "2b7e151628aed2a6abf7158809cf4f3c", "--iv", "f0f1f2f3f4f5f6f7f8f9fafb00000000",
            "--mkflash", "flash.bin"};
}

qm::Bytes slice(const qm::Bytes& b, size_t from, size_t len) {
    return qm::Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

}  // namespace

TEST(MakeFlash, ExampleBoardAssemblesAndChecksBack) {
    TempDir dir;
    auto args = example_args(dir.path());
    args.insert(args.end(), {"--flashpart", "media=media.bin", "--format", "json", "--report", "report.json"});
    RunResult r = run_qmpost(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const qm::Bytes flash = read_bytes(dir / "flash.bin");
    const qm::Bytes boot2 = read_bytes(dir / "boot2_example.bin"), app = read_bytes(dir / "app.bin"),
                    mfg = read_bytes(dir / "mfg_example.bin"), table = read_bytes(dir / "partition.bin"),
                    media = read_bytes(dir / "media.bin");
    ASSERT_EQ(flash.size(), 0x2F2000u + media.size());  // ends with the last placed byte
    EXPECT_EQ(slice(flash, 0, boot2.size()), boot2);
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

    // The listing: JSON after the log, one part per placement.
    const size_t json_at = r.out.find("\n{");
    ASSERT_NE(json_at, std::string::npos) << r.out;
    const auto doc = nlohmann::json::parse(r.out.substr(json_at + 1));
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["size"], flash.size());
    ASSERT_EQ(doc["parts"].size(), 6u);
    EXPECT_EQ(doc["parts"][3]["name"], "FW");
    EXPECT_EQ(doc["parts"][3]["address"], 0x10000);
    EXPECT_EQ(doc["parts"][3]["size"], app.size());
    // The listing ends standard output; the summary is in the report.
    EXPECT_EQ(r.out.find("Summary:"), std::string::npos);
    const auto report = nlohmann::json::parse(read_text(dir / "report.json"));
    EXPECT_EQ(report["status"], "ok");
    const auto listed = std::find_if(report["files"].begin(), report["files"].end(),
                                     [](const nlohmann::json& f) { return f["path"] == "flash.bin"; });
    ASSERT_NE(listed, report["files"].end()) << report["files"].dump();
    EXPECT_EQ((*listed)["size"], flash.size());

    // --checkpartition reads it back: every check passes.
    fs::create_directories(dir / "check");
    RunResult check =
        run_qmpost({"--chipname", "qm510", "--checkpartition", "../flash.bin", "--report", "check.json"}, dir / "check");
    EXPECT_EQ(check.status, 0) << check.out;
    const std::string shown = (dir / "flash.bin").lexically_normal().string();  // outside the run's directory
    EXPECT_TRUE(has_line(check.out, "  whole-flash check " + shown + ": qm510, passed")) << check.out;
    const auto check_report = nlohmann::json::parse(read_text(dir / "check/check.json"));
    ASSERT_EQ(check_report["checks"].size(), 1u);
    EXPECT_EQ(check_report["checks"][0],
              (nlohmann::json{{"kind", "whole-flash check"}, {"file", shown}, {"chip", "qm510"}, {"passed", true},
                              {"checks", 0}, {"failed", nlohmann::json::array()}}));

    // A damaged application fails the check: the report says so, and the
    // files the check wrote to look at are listed, as they are kept.
    qm::Bytes bad = flash;
    bad[0x10000 + app.size() - 1] ^= 0x01;
    write_bytes(dir / "bad.bin", bad);
    fs::create_directories(dir / "check_bad");
    RunResult failed =
        run_qmpost({"--chipname", "qm510", "--checkpartition", "../bad.bin", "--report", "check.json"}, dir / "check_bad");
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_EQ(strip_stamps(failed.out).back(), "Failed step: whole-flash check of ../bad.bin");
    const auto failed_report = nlohmann::json::parse(read_text(dir / "check_bad/check.json"));
    EXPECT_EQ(failed_report["status"], "failed");
    EXPECT_EQ(failed_report["error"]["message"], "the whole-flash check failed");
    EXPECT_EQ(failed_report["error"]["step"], "whole-flash check of ../bad.bin");
    EXPECT_EQ(failed_report["checks"][0]["passed"], false);
    ASSERT_FALSE(failed_report["files"].empty());
    for (const auto& f : failed_report["files"])
        EXPECT_EQ(f["size"], fs::file_size(dir / "check_bad" / f["path"].get<std::string>())) << f.dump();
    EXPECT_TRUE(has_line(check.out, "Boot2 hash correct")) << check.out;
    EXPECT_TRUE(has_line(check.out, "Image hash correct")) << check.out;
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
        write_bytes(dir / "big.bin", qm::Bytes(0x8001, 1));
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const qm::Bytes app_before = read_bytes(dir / "app.bin");
        RunResult r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dir / "flash.bin"));
        EXPECT_FALSE(fs::exists(dir / "partition.bin"));  // the run changed nothing
        EXPECT_EQ(read_bytes(dir / "app.bin"), app_before);
    }
}
