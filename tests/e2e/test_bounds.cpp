// --info, --verify and --checkpartition on inputs made to hang them or to make
// them run away: a FIFO, a 4 GiB sparse file, xz bombs, a whole-flash table
// whose every entry points at one large region, a large all-zero file. Each
// run must end by itself, well inside its time limit (a hang guard, not a
// speed target: speed is the benchmark's), with status 1 and the problem named.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "board/flash_image_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qmtest::run_qmpost_within;
using qmtest::TempDir;

constexpr unsigned kTimeLimit = 60;  // seconds; each run here takes well under one

const std::vector<std::string> kFlows = {"--info", "--verify", "--checkpartition"};

qm::Bytes xz_of(const qm::Bytes& data) {
    qm::Bytes out(data.size() / 2 + 4096);
    size_t pos = 0;
    const lzma_ret ret = lzma_easy_buffer_encode(1, LZMA_CHECK_CRC32, nullptr, data.data(), data.size(), out.data(), &pos,
                                                 out.size());
    EXPECT_EQ(ret, LZMA_OK);
    out.resize(pos);
    return out;
}

// Runs one flow on `file` within the time limit; the run must end by itself.
qmtest::RunResult run_on(const fs::path& dir, const std::string& flow, const std::string& file) {
    auto r = run_qmpost_within(kTimeLimit, {"--chipname", "qm510", flow, file}, dir);
    EXPECT_NE(r.status, 128 + SIGALRM) << flow << " " << file << " did not end within " << kTimeLimit << " s";
    return r;
}

TEST(Bounds, FifoAndHugeSparseFileAreRefusedBeforeTheyAreRead) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    {
        std::ofstream sparse(dir / "sparse.bin", std::ios::binary);
    }
    fs::resize_file(dir / "sparse.bin", uint64_t{4} << 30);
    for (const std::string& flow : kFlows) {
        SCOPED_TRACE(flow);
        auto fifo = run_on(dir.path(), flow, "fifo");
        EXPECT_EQ(fifo.status, 1);
        EXPECT_NE(fifo.out.find("fifo: not a regular file"), std::string::npos) << fifo.out;
        auto sparse = run_on(dir.path(), flow, "sparse.bin");
        EXPECT_EQ(sparse.status, 1);
        EXPECT_NE(sparse.out.find("sparse.bin: 4294967296 bytes, more than the "), std::string::npos) << sparse.out;
    }
    // The anchors are inputs too: a FIFO is refused, never read or taken for key text.
    qmtest::write_bytes(dir / "app.bin", dumpfx::make_whole_flash("qm510").fw);
    for (const std::string anchor : {"--trust_publickey", "--trust_efuse"}) {
        SCOPED_TRACE(anchor);
        auto r = run_qmpost_within(kTimeLimit, {"--chipname", "qm510", "--verify", "app.bin", anchor, "fifo"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("fifo: not a regular file"), std::string::npos) << r.out;
    }
}

TEST(Bounds, XzBombsFailTheirStreamCheck) {
    TempDir dir;
    // 64 MiB of zeros in a few kilobytes: decoded only as far as the largest flash.
    const qm::Bytes zeros_xz = xz_of(qm::Bytes(size_t{64} << 20, 0));
    ASSERT_LT(zeros_xz.size(), size_t{1} << 20);
    qmtest::write_bytes(dir / "zeros.xz", zeros_xz);
    // A small stream whose block header asks for a 4 GiB dictionary (LZMA2
    // dictionary byte 40), its header CRC made good again.
    qm::Bytes dict_xz = xz_of(qm::Bytes(1000, 'a'));
    const size_t block = 12;  // behind the stream header
    const size_t header_len = (size_t{dict_xz[block]} + 1) * 4;
    const uint8_t flags = dict_xz[block + 1];
    size_t at = block + 2;
    auto skip_varint = [&] {
        while (dict_xz[at++] & 0x80) {
        }
    };
    if (flags & 0x40) skip_varint();  // compressed size
    if (flags & 0x80) skip_varint();  // uncompressed size
    ASSERT_EQ(dict_xz[at], 0x21) << "LZMA2 filter";
    ASSERT_EQ(dict_xz[at + 1], 1) << "one property byte";
    dict_xz[at + 2] = 40;
    const uint32_t crc = lzma_crc32(dict_xz.data() + block, header_len - 4, 0);
    for (int i = 0; i < 4; ++i) dict_xz[block + header_len - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    qmtest::write_bytes(dir / "dict.xz", dict_xz);
    for (const std::string flow : {"--info", "--verify"}) {
        SCOPED_TRACE(flow);
        auto zeros = run_on(dir.path(), flow, "zeros.xz");
        EXPECT_EQ(zeros.status, 1);
        EXPECT_NE(zeros.out.find("[FAIL] xz_stream: xz stream: expected an xz stream that decodes whole, found decodes "
                                 "to more than 16777216 bytes"),
                  std::string::npos)
            << zeros.out;
        auto dict = run_on(dir.path(), flow, "dict.xz");
        EXPECT_EQ(dict.status, 1);
        EXPECT_NE(dict.out.find("found the xz stream asks for too much memory"), std::string::npos) << dict.out;
    }
}

// Sixteen entries, each pointing at the same 16 MiB region: each region is
// hashed and dumped once at most, and the dump never holds more than the file.
TEST(Bounds, EntriesPointingAtOneLargeRegionCostItOnce) {
    TempDir dir;
    dumpfx::WholeFlash w = dumpfx::make_whole_flash("qm510");
    const uint32_t flash_size = 16u << 20;
    w.bytes.resize(flash_size, 0xFF);
    std::vector<dumpfx::Entry> entries;
    for (int i = 0; i < 16; ++i)
        entries.push_back({"FW" + std::to_string(i), 0x10000, 0x10000, flash_size - 0x10000, flash_size - 0x10000,
                           flash_size - 0x10000, 0});
    dumpfx::place_table(w.bytes, dumpfx::make_table(entries));
    qmtest::write_bytes(dir / "hostile.bin", w.bytes);
    for (const std::string& flow : kFlows) {
        SCOPED_TRACE(flow);
        fs::create_directories(dir / flow.substr(2));
        auto r = run_on(dir / flow.substr(2), flow, "../hostile.bin");
        EXPECT_EQ(r.status, 1) << r.out;
        uintmax_t written = 0;
        for (const auto& e : fs::directory_iterator(dir / flow.substr(2))) written += fs::file_size(e.path());
        EXPECT_LE(written, w.bytes.size()) << flow;
    }
}

TEST(Bounds, LargeAllZeroFileIsNoEfuseFile) {
    TempDir dir;
    qmtest::write_bytes(dir / "zero.bin", qm::Bytes(size_t{16} << 20, 0));
    for (const std::string flow : {"--info", "--verify"}) {
        SCOPED_TRACE(flow);
        auto r = run_on(dir.path(), flow, "zero.bin");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(" zero.bin (unknown, 16777216 bytes)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[FAIL] kind: file content: "), std::string::npos) << r.out;
    }
}

}  // namespace
