// The driver's side of the run's output: when colour is on, the summary lines
// and the JSON report made from a run record.
#include <gtest/gtest.h>

#include "driver/run_report.h"

using namespace qm;

// The rows show that NO_COLOR turns automatic colour off only when it is set and not empty, and
// that always and never override both the terminal and NO_COLOR.
TEST(RunReport, ColourOnlyWhenAskedOrOnATerminalWithoutNoColor) {
    struct Case {
        ColourChoice choice;
        bool terminal;
        // A null pointer stands for NO_COLOR being unset, which the row set keeps apart from the
        // empty text.
        const char* no_color;
        bool colour;
    } cases[] = {
        {ColourChoice::automatic, true, nullptr, true},   {ColourChoice::automatic, false, nullptr, false},
        {ColourChoice::automatic, true, "1", false},      {ColourChoice::automatic, true, "", true},
        {ColourChoice::always, false, "1", true},         {ColourChoice::never, true, nullptr, false},
    };
    // The loop has no SCOPED_TRACE, so the streamed choice, terminal flag and NO_COLOR text are
    // what identify a failing row.
    for (const Case& c : cases)
        EXPECT_EQ(colour_wanted(c.choice, c.terminal, c.no_color), c.colour)
            << static_cast<int>(c.choice) << c.terminal << (c.no_color ? c.no_color : "(unset)");
}

TEST(RunReport, SummaryAndReportOfAnOverflowAndAnUnsignedRamImage) {
    RunRecord record;
    // The summary shows this entry as a RAM image that is neither signed nor encrypted, and the
    // JSON report gives null for its signature and encryption.
    record.images.push_back({"ram.bin", "qm430", false, "", "", "", "00ff"});
    // Worked numbers: 0x3000 is 12288 bytes against a 0x1000 (4096) limit, so the summary says
    // 8192 over and the report's room is 4096 - 12288 = -8192.
    record.size_checks.push_back({"mfg", "mfg_x.bin", 0x3000, 0x1000});
    // An efuse update with an empty list is summarised as "sets nothing".
    record.efuse_updates.push_back({"efusedata.bin", {}});
    record.files.push_back({"partition.bin", 164});
    EXPECT_EQ(summary_lines(record),
              (std::vector<std::string>{"  image ram.bin: qm430, RAM image, not signed, not encrypted, hash 00ff",
                                        "  size check mfg: mfg_x.bin 12288 of 4096 bytes, 8192 over",
                                        "  efuse efusedata.bin: sets nothing", "  wrote partition.bin (164 bytes)"}));

    // The failure record carries the status, the message and the step that failed, and all of them
    // go to the report's error object.
    const nlohmann::ordered_json failed = report_json(record, {1, "[Error] too big", "size check of mfg_x.bin"});
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["error"]["message"], "[Error] too big");
    EXPECT_EQ(failed["error"]["step"], "size check of mfg_x.bin");
    EXPECT_EQ(failed["images"][0]["kind"], "ram");
    EXPECT_TRUE(failed["images"][0]["signature"].is_null());
    EXPECT_TRUE(failed["images"][0]["encryption"].is_null());
    EXPECT_EQ(failed["size_checks"][0]["room"], -8192);
    EXPECT_EQ(failed["size_checks"][0]["fits"], false);
    EXPECT_TRUE(failed["files"].empty());  // a failed run wrote nothing...
    record.outputs_kept = true;            // ...unless its flow kept its files
    // A failure with no step is reported as "start of the run".
    EXPECT_EQ(report_json(record, {1, "x", std::nullopt})["files"][0]["path"], "partition.bin");
    EXPECT_EQ(report_json(record, {1, "x", std::nullopt})["error"]["step"], "start of the run");
}

TEST(RunReport, VersionStartsWithOurs) {
    // rfind with position 0 can only match at the start, so this is a prefix check on the version
    // text.
    EXPECT_EQ(version_text().rfind("qmpost v1.5.0\nOpenSSL ", 0), 0u) << version_text();
}
