#include <gtest/gtest.h>

#include "libs/core/log.h"

using namespace qm;

namespace {
struct ReplaceGuard {
    ~ReplaceGuard() { set_log_replacements({}); }
};
}  // namespace

TEST(Log, StampHasMillisecondsTruncatedNotRounded) {
    EXPECT_EQ(format_log_line("hello", 9, 5, 7, 123987), "[09:05:07.123] - hello");
    EXPECT_EQ(format_log_line("x", 23, 59, 59, 999999), "[23:59:59.999] - x");
}

TEST(Log, TrimmingAndEmptyMessages) {
    EXPECT_EQ(format_log_line("", 0, 0, 0, 0), "");
    EXPECT_EQ(format_log_line("done\n\n", 0, 0, 0, 0), "[00:00:00.000] - done");
    EXPECT_EQ(format_log_line("  \n", 1, 2, 3, 4000), "[01:02:03.004] -");
    EXPECT_EQ(format_log_line("\nline one\nline two", 0, 0, 0, 0), "[00:00:00.000] - \nline one\nline two");
}

TEST(Log, RedLineKeepsTheStampUncoloured) {
    EXPECT_EQ(format_log_line("[Error] bad", 10, 0, 0, 0, true),
              "[10:00:00.000] - \x1b[31m[Error] bad\x1b[39m");
}

TEST(Log, ReplacementsApplyInOrderToTheMessageOnly) {
    ReplaceGuard guard;
    set_log_replacements({{"a", "b"}, {"b", "c"}, {"0", "X"}});
    EXPECT_EQ(format_log_line("ab", 10, 0, 0, 0), "[10:00:00.000] - cc");
}

TEST(Log, OneStampedLinePerMessageWithTheByteAndHexForms) {
    MemoryLog log;
    const Bytes crc{0x12, 0xab, 0x00, 0xff};
    log::info("crc: {} n={} off={} {}", hexb(crc), -3, hex0x(0), hex0x(0x1F00));
    log::info("{}", std::string());  // an empty message writes no line
    log::info("Data is too long, not appended{}", 3585);
    log::error("[Error] x");
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0].substr(17), "crc: b'12ab00ff' n=-3 off=0x0 0x1f00");
    EXPECT_EQ(log.lines()[0].substr(0, 1), "[");
    EXPECT_EQ(log.lines()[0].substr(13, 4), "] - ");
    EXPECT_TRUE(log.has_line("Data is too long, not appended3585"));
    EXPECT_EQ(log.lines()[2].substr(17), "\x1b[31m[Error] x\x1b[39m");
}

TEST(Log, WithoutColourARedLineIsTheSameTextWithoutCodes) {
    struct ColourGuard {
        ~ColourGuard() { set_log_colour(true); }
    } guard;
    set_log_colour(false);
    EXPECT_EQ(format_log_line("[Error] bad", 10, 0, 0, 0, true), "[10:00:00.000] - [Error] bad");
    MemoryLog log;
    log::error("[Error] {} failed", "x.bin");
    EXPECT_EQ(log.text(), "[Error] x.bin failed");
    set_log_colour(true);
    log::error("[Error] again");
    EXPECT_EQ(log.lines().back().substr(17), "\x1b[31m[Error] again\x1b[39m");
}

TEST(Log, QuietKeepsWarningsErrorsAndNotices) {
    struct QuietGuard {
        ~QuietGuard() { set_log_quiet(false); }
    } guard;
    set_log_quiet(true);
    MemoryLog log;
    log::info("Chipname: qm510");
    log::info("[Warning] No boot header found, skip!!!");
    log::info("Warning: something");
    log::info("Error: open efusedata file failed");
    log::info("[Error] told as a plain line");
    log::error("Red line");
    log::notice("Summary:");
    EXPECT_EQ(log.text(),
              "[Warning] No boot header found, skip!!!\nWarning: something\nError: open efusedata file failed\n"
              "[Error] told as a plain line\n\x1b[31mRed line\x1b[39m\nSummary:");
    set_log_quiet(false);
    log.clear();
    log::info("Chipname: qm510");
    EXPECT_EQ(log.text(), "Chipname: qm510");
}
