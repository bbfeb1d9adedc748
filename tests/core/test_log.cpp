#include <gtest/gtest.h>

#include "libs/core/log.h"

using namespace qm;

namespace {
struct ReplaceGuard {
    ~ReplaceGuard() { set_replace_name_list({}); }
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
    set_replace_name_list({{"a", "b"}, {"b", "c"}, {"0", "X"}});
    EXPECT_EQ(format_log_line("ab", 10, 0, 0, 0), "[10:00:00.000] - cc");
}

TEST(Log, PrintfWritesOneStampedLineWithTextForms) {
    testing::internal::CaptureStdout();
    qm::printf("crc: ", hexb(Bytes{0x12, 0xab, 0x00, 0xff}), " n=", -3, " off=", hex0x(0), " ", hex0x(0x1F00));
    qm::printf();
    qm::printf("", std::string());
    qm::printf_red("[Error] x");
    std::string out = testing::internal::GetCapturedStdout();
    auto nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = out.substr(0, nl);
    ASSERT_GE(first.size(), 17u);
    EXPECT_EQ(first.substr(17), "crc: b'12ab00ff' n=-3 off=0x0 0x1f00");
    std::string second = out.substr(nl + 1);
    EXPECT_EQ(second.substr(17), "\x1b[31m[Error] x\x1b[39m\n");
}
