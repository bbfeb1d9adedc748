// RF parameters through the qmpost command line: the application image and the
// mfg copy get the blob, a faulty source stops the run before any image changes.
#include <gtest/gtest.h>

#include "libs/core/bytes.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qm::Bytes;
using qmtest::TempDir;

// No boot header: the image flow places the blob and then skips the image.
Bytes raw_image_with_magic(size_t size, uint8_t fill) {
    // The 8-character magic sits at offset 1024, so the tests below expect the blob right after
    // it, at 1024 + 8 = 1032.
    Bytes image(size, fill);
    const std::string magic = "KVRFPARA";
    std::copy(magic.begin(), magic.end(), image.begin() + 1024);
    return image;
}

const char* kSource = "/dts-v1/;\n/ {\n  wifi { brd_rf { xtal_mode = \"MM\"; }; };\n  info { brd { country_code = <86>; }; };\n};\n";
const Bytes kBlob = qm::bytes_from_hex("4f36446b5862316b 0100 0200 4d4d 5000 0200 5600");

// Each test is skipped, not failed, when the executable has not been built.
bool binary_built() { return fs::exists(qmtest::qmpost_binary()); }

TEST(RfFlow, ApplicationImageAndMfgCopyGetTheBlob) {
    if (!binary_built()) GTEST_SKIP() << "qmpost is not built";
    TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "board");
    qmtest::write_text(dir / "board" / "radio.dts", kSource);
    Bytes app = raw_image_with_magic(4000, 0xEE);
    Bytes mfg = raw_image_with_magic(2000, 0x55);
    qmtest::write_bytes(dir / "out" / "app.bin", app);
    qmtest::write_bytes(dir / "board" / "mfg_demo.bin", mfg);
    // The board directory supplies both radio.dts and the mfg copy, yet the updated copy is read
    // back from out, next to the application image.
    auto r = qmtest::run_qmpost({"--chipname", "qm510", "--imgfile", "out/app.bin", "--brdcfgdir", "board"},
                                dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Expected bytes: each input with kBlob copied over it at offset 1032, with nothing else
    // changed.
    std::copy(kBlob.begin(), kBlob.end(), app.begin() + 1032);
    std::copy(kBlob.begin(), kBlob.end(), mfg.begin() + 1032);
    EXPECT_EQ(qmtest::read_bytes(dir / "out" / "app.bin"), app);
    EXPECT_EQ(qmtest::read_bytes(dir / "out" / "mfg_demo.bin"), mfg);
    EXPECT_TRUE(qmtest::has_line(r.out, "Create dts using board/radio.dts")) << r.out;
}

TEST(RfFlow, AppignoreStillFeedsTheMfgCopy) {
    if (!binary_built()) GTEST_SKIP() << "qmpost is not built";
    TempDir dir;
    fs::create_directories(dir / "board");
    qmtest::write_text(dir / "radio.dts", kSource);
    Bytes app = raw_image_with_magic(4000, 0xEE);
    Bytes mfg = raw_image_with_magic(2000, 0x55);
    qmtest::write_bytes(dir / "app.bin", app);
    qmtest::write_bytes(dir / "board" / "mfg.bin", mfg);
    // With --appignore true, app.bin must stay exactly as written, while the mfg file, named by
    // --mfgfile, still gets the blob.
    auto r = qmtest::run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--dtsfile", "radio.dts",
                                 "--mfgfile", "board/mfg.bin", "--appignore", "true"},
                                dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::copy(kBlob.begin(), kBlob.end(), mfg.begin() + 1032);
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), app);
    EXPECT_EQ(qmtest::read_bytes(dir / "mfg.bin"), mfg);
}

TEST(RfFlow, FaultySourceEndsTheRunWithCreateFailed) {
    if (!binary_built()) GTEST_SKIP() << "qmpost is not built";
    TempDir dir;
    qmtest::write_text(dir / "radio.dts", "/dts-v1/;\n/ {\n  wifi { brd_rf { xtal = <1 2>, <3>; }; };\n};\n");
    Bytes app = raw_image_with_magic(4000, 0xEE);
    qmtest::write_bytes(dir / "app.bin", app);
    auto r = qmtest::run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--dtsfile", "radio.dts"},
                                dir.path());
    EXPECT_EQ(r.status, 1);
    const std::string problem = "radio.dts:3:33: property \"xtal\" holds more than one group of cells";
    EXPECT_TRUE(qmtest::has_line(r.out, problem)) << r.out;
    EXPECT_NE(r.out.find("[Error] Create failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(problem), std::string::npos) << "told once, in the log: " << r.err;
    // The image is unchanged and no .ota file exists, so the failure stops the run before any
    // output is written.
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), app);
    EXPECT_FALSE(fs::exists(dir / "app.bin.ota"));
}

}  // namespace
