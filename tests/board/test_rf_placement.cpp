// Placing the blob: the three image forms in their order, growth past the end,
// the untouched image when no magic is found, and the failures that end the run.
#include <gtest/gtest.h>

#include <optional>

#include "support/test_log.h"
#include "libs/core/error.h"
#include "libs/board/rf_placement.h"
#include "libs/core/log.h"
#include "support/run_step.h"
#include "support/test_support.h"

namespace {

using qm::Bytes;
using qmtest::TempDir;

// Writes `text` at `at`, first growing the image with zero bytes when the text would run past the
// end, so a mark can form the image's last bytes.
void put_text(Bytes& image, size_t at, const std::string& text) {
    if (image.size() < at + text.size()) image.resize(at + text.size());
    std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// An image of `size` bytes counting 0, 1, 2, ... so that moved or lost bytes show.
Bytes counting_image(size_t size) {
    Bytes image(size);
    // Each byte is i*7+3 cut to eight bits, so neighbouring bytes differ and a blob at the wrong
    // offset or a lost byte changes the comparison.
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    return image;
}

struct Placed {
    bool written = false;
    std::string log;
};

// Captures what is logged during one place_rf_blob call. `written` is that call's result, true in
// these tests exactly when the blob went into the file.
Placed place(const std::filesystem::path& file, const Bytes& blob) {
    qmtest::CapturedLog log;
    Placed p;
    qmtest::TestContext ctx;
    p.written = qm::place_rf_blob(ctx, file.string(), blob);
    p.log = log.text();
    return p;
}

TEST(RfPlacement, ImageFormsInTheirOrder) {
    struct Mark {
        size_t at;
        std::string text;
    };
    struct Case {
        std::string name;
        size_t size;
        std::vector<Mark> marks;
        std::optional<size_t> written_at;  // none: left unchanged
        std::string line;
    };
    const std::string raw = "Raw image found, append dts file";
    const std::string k4 = "4K header found, append dts file";
    const std::string k8 = "8K header found, append dts file";
    const std::string none = "KVRFPARA magic not found, skip append dts file";
    // The magic sits at 1024 in a raw image, at 4096 + 1024 = 5120 behind one header, and at 8192
    // + 1024 = 9216 behind two. The blob goes right after the eight magic bytes, e.g. 9216 + 8 =
    // 9224. With two headers and magic at both 5120 and 9216, the 8K form wins. A QXAP first
    // header makes neither header form count.
    const Case cases[] = {
        {"two headers", 12000, {{0, "QXNP"}, {4096, "QXNP"}, {5120, "KVRFPARA"}, {9216, "KVRFPARA"}}, 9224, k8},
        {"two headers, second QXAP", 12000, {{0, "QXNP"}, {4096, "QXAP"}, {9216, "KVRFPARA"}}, 9224, k8},
        {"two headers without magic at 9216", 12000, {{0, "QXNP"}, {4096, "QXNP"}, {5120, "KVRFPARA"}}, 5128, k4},
        {"one header", 6000, {{0, "QXNP"}, {5120, "KVRFPARA"}}, 5128, k4},
        {"header but magic in raw place", 6000, {{0, "QXNP"}, {1024, "KVRFPARA"}}, 1032, raw},
        {"8K magic without second header", 12000, {{0, "QXNP"}, {1024, "KVRFPARA"}, {9216, "KVRFPARA"}}, 1032, raw},
        {"raw", 2000, {{1024, "KVRFPARA"}}, 1032, raw},
        {"QXAP first, magic at 1024", 6000, {{0, "QXAP"}, {1024, "KVRFPARA"}}, 1032, raw},
        {"QXAP first, magic at 9216 only", 12000, {{0, "QXAP"}, {4096, "QXNP"}, {9216, "KVRFPARA"}}, std::nullopt, none},
        {"QXAP first, magic at 5120 only", 12000, {{0, "QXAP"}, {5120, "KVRFPARA"}}, std::nullopt, none},
        {"no magic", 12000, {{0, "QXNP"}, {4096, "QXNP"}}, std::nullopt, none},
        {"magic cut short by the end", 1031, {{1024, "KVRFPAR"}}, std::nullopt, none},
        {"magic ends the image", 1032, {{1024, "KVRFPARA"}}, 1032, raw},
        {"empty image", 0, {}, std::nullopt, none},
    };
    // A fixed 16-byte blob whose content only has to be recognisable in the output.
    const Bytes blob = {0x4F, 0x36, 0x44, 0x6B, 0x58, 0x62, 0x31, 0x6B, 0x05, 0x00, 0x04, 0x00, 1, 2, 3, 4};
    for (const Case& c : cases) {
        TempDir dir;
        Bytes image = counting_image(c.size);
        for (const Mark& m : c.marks) put_text(image, m.at, m.text);
        qmtest::write_bytes(dir / "app.bin", image);
        Placed p = place(dir / "app.bin", blob);
        // Each case logs exactly one line: either the one naming the form found, or the one saying
        // the magic is missing.
        EXPECT_TRUE(qmtest::has_line(p.log, c.line)) << c.name << "\n" << p.log;
        EXPECT_EQ(qmtest::strip_stamps(p.log).size(), 1u) << c.name;
        EXPECT_EQ(p.written, c.written_at.has_value()) << c.name;
        // The expected bytes are the original image with the blob copied at written_at, grown when
        // the blob runs past the end. Cases without written_at expect the file unchanged.
        Bytes expected = image;
        if (c.written_at) {
            expected.resize(std::max(expected.size(), *c.written_at + blob.size()));
            std::copy(blob.begin(), blob.end(), expected.begin() + static_cast<std::ptrdiff_t>(*c.written_at));
        }
        EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), expected) << c.name;
    }
}

// This uses a 1100-byte image with magic at 1024 and a 100-byte blob written at 1032. The file
// grows to 1032 + 100 = 1132, and the first 1032 bytes stay as they were.
TEST(RfPlacement, BlobPastTheEndGrowsTheImage) {
    TempDir dir;
    Bytes image = counting_image(1100);
    put_text(image, 1024, "KVRFPARA");
    qmtest::write_bytes(dir / "app.bin", image);
    Bytes blob(100, 0xA5);
    ASSERT_TRUE(place(dir / "app.bin", blob).written);
    Bytes out = qmtest::read_bytes(dir / "app.bin");
    ASSERT_EQ(out.size(), 1132u);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 1032, out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 1032, out.end(), [](uint8_t b) { return b == 0xA5; }));
}

// Placing never truncates. After 40 bytes of 0x11 and then 10 of 0x22 at 1032, bytes 1042 to 1071
// still hold 0x11. The magic stays at 1024, so a repeat placement lands at the same offset and
// leaves the file identical.
TEST(RfPlacement, ShorterBlobLeavesTheOldTailAndPlacingTwiceChangesNothing) {
    TempDir dir;
    Bytes image = counting_image(3000);
    put_text(image, 1024, "KVRFPARA");
    qmtest::write_bytes(dir / "app.bin", image);
    place(dir / "app.bin", Bytes(40, 0x11));
    place(dir / "app.bin", Bytes(10, 0x22));
    Bytes once = qmtest::read_bytes(dir / "app.bin");
    Bytes expected = image;
    std::fill(expected.begin() + 1032, expected.begin() + 1072, 0x11);
    std::fill(expected.begin() + 1032, expected.begin() + 1042, 0x22);
    EXPECT_EQ(once, expected);
    place(dir / "app.bin", Bytes(10, 0x22));
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), once);
}

TEST(RfPlacement, UnreadableImageEndsTheRun) {
    TempDir dir;
    auto r = qmtest::run_step([&] {
        qmtest::TestContext ctx;
        qm::place_rf_blob(ctx, (dir / "missing.bin").string(), Bytes{1, 2});
    });
    // A missing image logs two lines, the read failure naming the file and then the error line
    // wrapped in red ANSI colour codes, and the run ends with status 1.
    EXPECT_EQ(r.status, 1);
    auto lines = qmtest::strip_stamps(r.log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("missing.bin"), std::string::npos);
    EXPECT_EQ(lines[1], "\x1b[31m[Error] Append dts file failed\x1b[39m");
}

TEST(RfPlacement, AppendWritesTheEncodedBlob) {
    TempDir dir;
    qmtest::write_text(dir / "board.dts", "/dts-v1/;\n/ { wifi { brd_rf { xtal_mode = \"MM\"; }; }; };\n");
    Bytes image = counting_image(2000);
    put_text(image, 1024, "KVRFPARA");
    qmtest::write_bytes(dir / "app.bin", image);
    qmtest::CapturedLog log;
    qmtest::TestContext ctx;
    // place_rf_params reads the DTS, encodes its wifi/brd_rf node and places the result like
    // place_rf_blob. It logs the image and source names before the form line.
    qm::place_rf_params(ctx, (dir / "board.dts").string(), (dir / "app.bin").string());
    auto lines = qmtest::strip_stamps(log.text());
    const std::vector<std::string> expected_lines = {"Create dts for " + (dir / "app.bin").string(),
                                                     "Create dts using " + (dir / "board.dts").string(),
                                                     "Raw image found, append dts file"};
    EXPECT_EQ(lines, expected_lines);
    Bytes expected = image;
    const Bytes blob = {0x4F, 0x36, 0x44, 0x6B, 0x58, 0x62, 0x31, 0x6B, 0x01, 0x00, 0x02, 0x00, 0x4D, 0x4D};
    // The encoded blob lands at 1032, right after the magic at 1024, and the rest of the 2000-byte
    // image is unchanged.
    std::copy(blob.begin(), blob.end(), expected.begin() + 1032);
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), expected);
}

TEST(RfPlacement, EncoderFailureEndsTheRunAndLeavesTheImage) {
    TempDir dir;
    qmtest::write_text(dir / "board.dts", "/dts-v1/;\n/ { wifi { brd_rf { xtal = \"x\"; }; }; };\n");
    Bytes image = counting_image(2000);
    put_text(image, 1024, "KVRFPARA");
    qmtest::write_bytes(dir / "app.bin", image);
    auto r = qmtest::run_step([&] {
        qmtest::TestContext ctx;
        qm::place_rf_params(ctx, (dir / "board.dts").string(), (dir / "app.bin").string());
    });
    EXPECT_EQ(r.status, 1);
    auto lines = qmtest::strip_stamps(r.log);
    const std::string problem = (dir / "board.dts").string() + ":2:21: xtal in wifi/brd_rf: expects numbers, not a string";
    // There are four lines: the two 'Create dts' lines, the problem, then the red 'Create failed'.
    // Nothing is placed, so the image keeps its bytes.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], problem);
    EXPECT_EQ(lines[3], "\x1b[31m[Error] Create failed\x1b[39m");
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), image);
}

// One encoding serves every image of the run, and each image's lines are the
// ones an encoding of its own would say, the encoder's warnings included.
TEST(RfPlacement, ParametersAreEncodedOnceAndEachImageSaysItsLines) {
    TempDir dir;
    // colour is not a property the encoder knows, so encoding gives a warning, which each image's
    // lines must repeat.
    qmtest::write_text(dir / "board.dts", "/dts-v1/;\n/ { wifi { brd_rf { xtal_mode = \"MM\"; colour = <1>; }; }; };\n");
    Bytes image = counting_image(2000);
    put_text(image, 1024, "KVRFPARA");
    // RfParams reads and encodes the DTS here, once. Each place() call then writes the encoded
    // blob into an in-memory image and fills the given LineBuffer.
    qm::RfParams params((dir / "board.dts").string());
    qm::LineBuffer first, second;
    Bytes a = image, b = image;
    ASSERT_TRUE(params.place(first, a, "a.bin"));
    // Read once: a source changed after the first image is not read again.
    qmtest::write_text(dir / "board.dts", "/dts-v1/;\n/ { wifi { brd_rf { xtal_mode = \"XY\"; }; }; };\n");
    ASSERT_TRUE(params.place(second, b, "b.bin"));
    EXPECT_EQ(a, b);
    ASSERT_EQ(first.lines.size(), 4u);
    EXPECT_EQ(first.lines[0].text, "Create dts for a.bin");
    // The encoder's warning is the third line, naming the unknown property in quotes.
    EXPECT_EQ(first.lines[2].text.rfind("[Warning] ", 0), 0u) << first.lines[2].text;
    EXPECT_NE(first.lines[2].text.find("\"colour\""), std::string::npos) << first.lines[2].text;
    EXPECT_EQ(first.lines[3].text, "Raw image found, append dts file");
    second.lines[0].text = first.lines[0].text;  // only the image's name differs
    EXPECT_EQ(second.lines, first.lines);
}

}  // namespace
