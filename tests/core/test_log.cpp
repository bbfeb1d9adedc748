/*
 * Tests how a log turns a message into one stamped line and which lines it keeps. format_line
 * builds the stamp from the clock parts it is given, so every expected line is fixed text.
 * LogContext fills {} placeholders and hands each message to a MemoryLog, whose lines(), text()
 * and has_line() show what was kept. Replacements, colour and quiet are settings of a single log
 * object, changed between calls.
 */
#include <gtest/gtest.h>

#include "libs/core/context.h"
#include "libs/core/log.h"

using namespace qm;

namespace {

// The line a fresh log (or one set up by `set_up`) makes of `message`.
std::string line_of(const std::string& message, int h, int m, int s, int us, bool red = false) {
    // A new MemoryLog for each call, so settings made on a log in one test never reach these
    // lines.
    MemoryLog log;
    return log.format_line(message, h, m, s, us, red);
}

}  // namespace

TEST(Log, StampHasMillisecondsTruncatedNotRounded) {
    // Microseconds are divided by 1000 and the rest dropped: 123987 gives .123, and 999999 stays
    // .999 instead of carrying into the next second.
    EXPECT_EQ(line_of("hello", 9, 5, 7, 123987), "[09:05:07.123] - hello");
    EXPECT_EQ(line_of("x", 23, 59, 59, 999999), "[23:59:59.999] - x");
}

TEST(Log, TrimmingAndEmptyMessages) {
    // An empty message gives an empty string with no stamp; trailing newlines and blanks are cut,
    // so a message of blanks only leaves the stamp and "-" without its space; a leading newline is
    // kept.
    EXPECT_EQ(line_of("", 0, 0, 0, 0), "");
    EXPECT_EQ(line_of("done\n\n", 0, 0, 0, 0), "[00:00:00.000] - done");
    EXPECT_EQ(line_of("  \n", 1, 2, 3, 4000), "[01:02:03.004] -");
    EXPECT_EQ(line_of("\nline one\nline two", 0, 0, 0, 0), "[00:00:00.000] - \nline one\nline two");
}

TEST(Log, RedLineKeepsTheStampUncoloured) {
    // Only the message is wrapped in the ESC[31m and ESC[39m codes.
    EXPECT_EQ(line_of("[Error] bad", 10, 0, 0, 0, true), "[10:00:00.000] - \x1b[31m[Error] bad\x1b[39m");
}

TEST(Log, ReplacementsApplyInOrderToTheMessageOnly) {
    MemoryLog log;
    // Each pair works on the result of the one before: "ab" becomes "bb", then "cc"; "0" to "X"
    // leaves the stamp's zeros alone, so replacements touch the message only.
    log.set_replacements({{"a", "b"}, {"b", "c"}, {"0", "X"}});
    EXPECT_EQ(log.format_line("ab", 10, 0, 0, 0), "[10:00:00.000] - cc");
    // Settings belong to one log: another one is untouched.
    EXPECT_EQ(line_of("ab", 10, 0, 0, 0), "[10:00:00.000] - ab");
}

TEST(Log, OneStampedLinePerMessageWithTheByteAndHexForms) {
    MemoryLog log;
    LogContext ctx(log);
    const Bytes crc{0x12, 0xab, 0x00, 0xff};
    // hexb prints bytes as b'...' with two lower-case digits each; hex0x prints 0x and lower case
    // without padding: 0 gives 0x0, 0x1F00 gives 0x1f00.
    ctx.info("crc: {} n={} off={} {}", hexb(crc), -3, hex0x(0), hex0x(0x1F00));
    ctx.info("{}", std::string());  // an empty message writes no line
    ctx.info("Data is too long, not appended{}", 3585);
    ctx.error("[Error] x");
    // Three lines, as the empty message wrote none; substr(17) skips the 17 characters of
    // "[HH:MM:SS.mmm] - ", whose "] - " starts at index 13.
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0].substr(17), "crc: b'12ab00ff' n=-3 off=0x0 0x1f00");
    EXPECT_EQ(log.lines()[0].substr(0, 1), "[");
    EXPECT_EQ(log.lines()[0].substr(13, 4), "] - ");
    EXPECT_TRUE(log.has_line("Data is too long, not appended3585"));
    EXPECT_EQ(log.lines()[2].substr(17), "\x1b[31m[Error] x\x1b[39m");
}

TEST(Log, WithoutColourARedLineIsTheSameTextWithoutCodes) {
    MemoryLog log;
    LogContext ctx(log);
    log.set_colour(false);
    EXPECT_EQ(log.format_line("[Error] bad", 10, 0, 0, 0, true), "[10:00:00.000] - [Error] bad");
    ctx.error("[Error] {} failed", "x.bin");
    // text() holds the messages without stamps; with colour off a red line has no escape codes,
    // and turning colour back on brings them back.
    EXPECT_EQ(log.text(), "[Error] x.bin failed");
    log.set_colour(true);
    ctx.error("[Error] again");
    EXPECT_EQ(log.lines().back().substr(17), "\x1b[31m[Error] again\x1b[39m");
}

TEST(Log, QuietKeepsWarningsErrorsAndNotices) {
    MemoryLog log;
    LogContext ctx(log);
    // Quiet drops plain info lines such as the chip name, but keeps info lines beginning
    // "[Warning]", "Warning:", "Error:" or "[Error]", plus error() and notice() lines.
    log.set_quiet(true);
    ctx.info("Chipname: qm510");
    ctx.info("[Warning] No boot header found, skip!!!");
    ctx.info("Warning: something");
    ctx.info("Error: open efusedata file failed");
    ctx.info("[Error] told as a plain line");
    ctx.error("Red line");
    ctx.notice("Summary:");
    EXPECT_EQ(log.text(),
              "[Warning] No boot header found, skip!!!\nWarning: something\nError: open efusedata file failed\n"
              "[Error] told as a plain line\n\x1b[31mRed line\x1b[39m\nSummary:");
    log.set_quiet(false);
    // clear() empties what was kept, so the check below sees only the line written after quiet is
    // off.
    log.clear();
    ctx.info("Chipname: qm510");
    EXPECT_EQ(log.text(), "Chipname: qm510");
}
