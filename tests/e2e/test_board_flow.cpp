// A whole image run over a board configuration directory: partition table,
// boot2/mfg copies with their size checks, each image processed, the OTA
// files and the firmware size check. Also runs the bundled example.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/test_support.h"

using namespace qmtest;

namespace {

constexpr uint32_t kImageOffset = 0x1000;

void put32(qm::Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const qm::Bytes& b, size_t at) {
    return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}

// A raw later-family flash image: boot header, boot area up to 0x1000, code.
qm::Bytes flash_image(size_t body, uint8_t seed) {
    qm::Bytes b(kImageOffset + body, 0);
    b[0] = 'Q', b[1] = 'X', b[2] = 'N', b[3] = 'P';
    for (size_t i = 12; i < 96; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
    put32(b, 124, kImageOffset);
    put32(b, 176, 0xA0000000);
    for (size_t i = kImageOffset; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i / 16) * seed + (i % 5));
    return b;
}

std::string entry(const std::string& name, int type, const std::string& size0, const std::string& size1) {
    return "[[pt_entry]]\ntype = " + std::to_string(type) + "\nname = \"" + name +
           "\"\ndevice = 0\naddress0 = 0x10000\naddress1 = 0x20000\nsize0 = " + size0 + "\nsize1 = " + size1 +
           "\nlen = 0\n";
}

struct Board {
    TempDir dir;
    Board(const std::string& toml, size_t mfg_body = 2048) {
        fs::create_directories(dir / "board");
        write_text(dir / "board/pt.toml", toml);
        write_bytes(dir / "board/boot2_x.bin", flash_image(1024, 3));
        write_bytes(dir / "board/mfg_x.bin", flash_image(mfg_body, 5));
        write_bytes(dir / "app.bin", flash_image(8192, 7));
    }
    RunResult run() const {
        return run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board"}, dir.path());
    }
};

std::string fmt_hex(size_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%zx", v);
    return buf;
}

// Index of the first line equal to `line` after `from`, or npos.
size_t find_line(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return std::string::npos;
}

void expect_processed(const fs::path& p) {
    qm::Bytes b = read_bytes(p);
    ASSERT_GE(b.size(), 256u) << p;
    EXPECT_EQ(get32(b, 252), static_cast<uint32_t>(crc32(0L, b.data(), 252))) << p << ": header CRC";
    EXPECT_EQ(get32(b, 132), b.size() - kImageOffset) << p << ": image length";
}

}  // namespace

TEST(BoardFlow, WholeRunInTheOrderOfTheFlow) {
    Board board(entry("FW", 0, "0x100000", "0x80000") + entry("mfg", 2, "0x10000", "0") +
                entry("boot2", 1, "0x10000", "0"));
    RunResult r = board.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path d = board.dir.path();
    auto lines = strip_stamps(r.out);

    // The steps come in this order.
    const std::vector<std::string> order = {
        "Board config dir: board",
        "Create partition using board/pt.toml",
        "Copy board/boot2_x.bin",
        "Copy board/mfg_x.bin",
        "Process app.bin",
        "Process " + (d / "boot2_x.bin").string(),
        "Process " + (d / "mfg_x.bin").string(),
        "Create ota file: app.bin.ota",
        "Create hash file: app.bin.hash",
        "Create xz file: app.xz",
        "Create xz hash file: app.xz.hash",
        "Create xz ota file: app.xz.ota",
    };
    size_t at = 0;
    for (const auto& l : order) {
        size_t found = find_line(lines, l, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << r.out;
        at = found + 1;
    }
    EXPECT_TRUE(has_line(r.out, "[Warning] No dts file found in board, go on to the next step")) << r.out;

    // partition.bin beside the first image, three entries with valid CRCs.
    qm::Bytes pt = read_bytes(d / "partition.bin");
    ASSERT_EQ(pt.size(), 20u + 3 * 36);
    EXPECT_EQ(get32(pt, 12), static_cast<uint32_t>(crc32(0L, pt.data(), 12)));
    EXPECT_EQ(get32(pt, 16 + 3 * 36), static_cast<uint32_t>(crc32(0L, pt.data() + 16, 3 * 36)));

    // Every image of the work list was processed; the board directory is untouched.
    for (const char* f : {"app.bin", "boot2_x.bin", "mfg_x.bin"}) expect_processed(d / f);
    EXPECT_EQ(read_bytes(d / "board/mfg_x.bin"), flash_image(2048, 5));

    // The OTA files are made from the processed image.
    const qm::Bytes app = read_bytes(d / "app.bin");
    const qm::Bytes ota = read_bytes(d / "app.bin.ota");
    ASSERT_EQ(ota.size(), 512 + app.size());
    EXPECT_TRUE(std::equal(app.begin(), app.end(), ota.begin() + 512));
    // The xz content itself is decoded by liblzma in the OTA unit tests.
    const qm::Bytes xz = read_bytes(d / "app.xz");
    ASSERT_GT(xz.size(), 12u);
    EXPECT_EQ(qm::Bytes(xz.begin(), xz.begin() + 8), (qm::Bytes{0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01}));
    const qm::Bytes xz_ota = read_bytes(d / "app.xz.ota");
    ASSERT_EQ(xz_ota.size(), 512 + xz.size());
    EXPECT_TRUE(std::equal(xz.begin(), xz.end(), xz_ota.begin() + 512));
}

// Each image is read once and its bytes go from step to step; a copy that
// lands on an image of the list replaces it, and what is processed is the copy.
TEST(BoardFlow, ACopyOverAnImageOfTheListIsWhatGetsProcessed) {
    Board board(entry("FW", 0, "0x100000", "0x80000"));
    const fs::path d = board.dir.path();
    write_text(d / "board/radio.dts", "/dts-v1/;\n/ {\n  info { brd { country_code = <86>; }; };\n};\n");
    write_bytes(d / "boot2_x.bin", flash_image(4096, 9));  // replaced by the copy of board/boot2_x.bin
    RunResult r = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin,boot2_x.bin", "--brdcfgdir", "board",
                              "--mfgignore", "true"},
                             d);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const qm::Bytes copy = flash_image(1024, 3);
    const qm::Bytes processed = read_bytes(d / "boot2_x.bin");
    ASSERT_EQ(processed.size(), copy.size()) << r.out;
    EXPECT_TRUE(std::equal(copy.begin() + kImageOffset, copy.end(), processed.begin() + kImageOffset));
    expect_processed(d / "boot2_x.bin");
}

// The firmware size check measures the image as given, also when its
// processed bytes (32 bytes longer, with the key hash) go to a file of their own.
TEST(BoardFlow, FirmwareCheckMeasuresTheImageAsGivenBesideItsKeyHashCopy) {
    const size_t app_size = flash_image(8192, 7).size();
    struct Case {
        size_t size0;
        int status;
    } cases[] = {{app_size, 0}, {app_size - 1, 1}};
    for (const Case& c : cases) {
        Board board(entry("FW", 0, fmt_hex(c.size0), "0x80000"));
        write_text(board.dir / "p.pub", imgtest::p256().public_pem);
        RunResult r = run_qmpost({"--chipname", "qm530", "--imgfile", "app.bin", "--brdcfgdir", "board", "--publickey",
                                  "p.pub", "--fw_append_pkh", "true", "--boot2ignore", "true", "--mfgignore", "true"},
                                 board.dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const bool fails = has_line(r.out, "[Error] app.bin(" + fmt_hex(c.size0 + 1).substr(2) +
                                               ") firmware exceeds partition table size limit:FW(" +
                                               fmt_hex(c.size0).substr(2) + ")");
        EXPECT_EQ(fails, c.status == 1) << r.out;
        if (c.status == 0) EXPECT_EQ(read_bytes(board.dir / "app_with_pk_hash.bin").size(), app_size + 32);
    }
}

TEST(BoardFlow, OversizedMfgCopyFailsTheBuildBeforeAnyImageIsProcessed) {
    Board board(entry("FW", 0, "0x100000", "0x80000") + entry("MFG", 2, "0x1000", "0"), 8192);
    const qm::Bytes app_before = read_bytes(board.dir / "app.bin");
    RunResult r = board.run();
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string copy = (board.dir / "mfg_x.bin").string();
    EXPECT_TRUE(has_line(r.out, "[Error] " + copy + "(3000) exceeds partition table size limit:mfg(1000)"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "Remove" + copy));
    // A failed run changes nothing: neither copy nor the table is left behind.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(board.dir / "boot2_x.bin"));
    EXPECT_FALSE(fs::exists(board.dir / "partition.bin"));
    EXPECT_EQ(r.out.find("Process "), std::string::npos) << r.out;
    EXPECT_EQ(read_bytes(board.dir / "app.bin"), app_before);
}

TEST(BoardFlow, OversizedFirmwareFailsTheBuildAndChangesNothing) {
    Board board(entry("FW", 0, "0x1000", "0x80000"));
    const qm::Bytes app_before = read_bytes(board.dir / "app.bin");
    RunResult r = board.run();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("firmware exceeds partition table size limit:FW(1000)"), std::string::npos) << r.out;
    EXPECT_EQ(read_bytes(board.dir / "app.bin"), app_before);
    for (const char* f : {"app.bin.ota", "app.bin.hash", "app.xz", "app.xz.hash", "app.xz.ota", "partition.bin"})
        EXPECT_FALSE(fs::exists(board.dir / f)) << f;
    for (const auto& e : fs::directory_iterator(board.dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left: " << e.path();
}

TEST(BoardFlow, BundledExampleRuns) {
    TempDir dir;
    const fs::path out = dir / "example";
    RunResult r;
    {
        // The example script is a shell script; run it through /bin/sh with
        // this build of qmpost.
        std::string cmd = "QMPOST='" + qmpost_binary().string() + "' sh '" +
                          (source_dir() / "examples/run_example.sh").string() + "' '" + out.string() + "' 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        r.status = WEXITSTATUS(pclose(p));
    }
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : {"app.bin", "partition.bin", "boot2_example.bin", "mfg_example.bin", "app.bin.ota",
                          "app.xz", "app.xz.ota", "efusedata.bin"}) {
        EXPECT_TRUE(fs::exists(out / f)) << f;
        EXPECT_NE(r.out.find("  " + std::string(f) + " "), std::string::npos) << f << " not listed\n" << r.out;
    }
    expect_processed(out / "app.bin");
    EXPECT_EQ(read_bytes(out / "app.bin")[120] & 0x03, 1) << "signed";
    EXPECT_NE(read_bytes(out / "app.bin")[120] & 0x0C, 0) << "encrypted";
}
