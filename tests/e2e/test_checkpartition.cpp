// qmpost --checkpartition on whole-flash images built by hand.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <set>

#include "board/flash_image_fixture.h"
#include "support/test_support.h"

namespace {

using namespace dumpfx;
namespace fs = std::filesystem;
using qmtest::has_line;
using qmtest::read_bytes;
using qmtest::run_qmpost;
using qmtest::TempDir;
using qmtest::write_bytes;

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// True when a log line equals `line` (a red line comes through a pipe as plain text).
bool has_plain_line(const std::string& out, const std::string& line) {
    return has_line(out, line);
}

TEST(CheckPartition, DumpsAWholeFlashImageOfAnAliasChip) {
    TempDir dir;
    WholeFlash w = make_whole_flash("qm510", 1, 1);  // qm518 is read as qm510
    write_bytes(dir / "whole_flash_data.bin", w.bytes);
    auto r = run_qmpost({"--chipname", "qm518", "--checkpartition", "whole_flash_data.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "Bootheader crc correct")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Boot2 hash correct"));
    EXPECT_TRUE(has_line(r.out, "Image hash correct"));
    EXPECT_TRUE(has_line(r.out, "encrypt = 1"));
    EXPECT_FALSE(has_plain_line(r.out, "[Error] Partition parse failed"));
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"whole_flash_data.bin", "boot2_with_header.bin",
                                                           "partition.bin", "FW.bin", "FW_with_header.bin",
                                                           "media.bin"}));
    EXPECT_EQ(read_bytes(dir / "boot2_with_header.bin"), w.boot2);
    EXPECT_EQ(read_bytes(dir / "partition.bin"), Bytes(w.bytes.begin() + 0xE000, w.bytes.begin() + 0x10000));
    EXPECT_EQ(read_bytes(dir / "FW.bin"), w.fw_image);
    EXPECT_EQ(read_bytes(dir / "FW_with_header.bin"), w.fw);
    EXPECT_EQ(read_bytes(dir / "media.bin"), w.media);
}

TEST(CheckPartition, HostileImagesAreReportedAndNothingEscapes) {
    struct Case {
        const char* what;
        Bytes flash;
        std::vector<std::string> lines;  // each must appear
        std::set<std::string> files;     // written besides the input
        int status = 1;                  // a failed check fails the run
    };
    std::vector<Case> cases;
    WholeFlash w = make_whole_flash("qm310");
    const std::set<std::string> boot2_files = {"boot2_with_header.bin", "partition.bin"};
    cases.push_back({"short file", Bytes(w.bytes.begin(), w.bytes.begin() + 0xE100),
                     {"[Error] Partition not found", "[Error] Not a whole_flash_data.bin file"}, {}});
    {
        Bytes f = w.bytes;
        place_table(f, make_table(w.entries, 0xFFFF));
        f.resize(0xF004);
        cases.push_back({"entry count past the end", f, {"[Error] Partition parse failed"}, boot2_files});
    }
    {
        // A firmware header cut off by the end of the file.
        Bytes f = w.bytes;
        std::vector<Entry> entries = {{"FW", 0x15FF0, 0, 0x1000, 0, 0, 0, 0}};
        place_table(f, make_table(entries));
        put(f, 0x15FF0, text("QXNP"));
        cases.push_back({"cut-off firmware header", f,
                         {"[Warning] Check header[boot2/partition/app] failed", "[Error] Partition parse failed"},
                         boot2_files});
    }
    {
        std::vector<Entry> entries = {{"../../x", kMediaAt, 0, 0x100, 0, 0, 0, 1}};
        Bytes f = w.bytes;
        place_table(f, make_table(entries));
        std::set<std::string> files = boot2_files;
        files.insert(".._.._x.bin");
        cases.push_back({"climbing entry name", f, {"Create .._.._x.bin"}, files, 0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "a" / "b");
        fs::path cwd = dir / "a" / "b";
        write_bytes(cwd / "whole_flash_data.bin", c.flash);
        auto r = run_qmpost({"--chipname", "qm314", "--checkpartition", "whole_flash_data.bin"}, cwd);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& line : c.lines) EXPECT_TRUE(has_plain_line(r.out, line)) << line << "\n" << r.out;
        std::set<std::string> expected = c.files;
        expected.insert("whole_flash_data.bin");
        EXPECT_EQ(files_in(cwd), expected);
        EXPECT_EQ(files_in(dir / "a"), (std::set<std::string>{"b"}));
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"a"}));
    }
}

// A fresh P-256 private key in PEM form.
std::string p256_private_pem() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    long len = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// An image signed and encrypted by qmpost passes qmpost's own check, as boot2
// and as a firmware partition: header CRC, IV block and hash agree.
TEST(CheckPartition, ImagesMadeByQmpostPassTheirOwnCheck) {
    for (const char* chip : {"qm310", "qm430", "qm520"}) {
        SCOPED_TRACE(chip);
        TempDir dir;
        Geometry g = geometry_of(chip);
        Bytes app(0x1000, 0);
        put(app, 0, text("QXNP"));
        put32(app, g.offset_at, 0x1000);
        Bytes payload = pattern(0x1800, 0x33);
        app.insert(app.end(), payload.begin(), payload.end());
        write_bytes(dir / "app.bin", app);
        qmtest::write_text(dir / "key.pem", p256_private_pem());
        auto made = run_qmpost({"--chipname", chip, "--imgfile", "app.bin", "--key", "000102030405060708090a0b0c0d0e0f",
                                "--iv", "101112131415161718191a1b00000000", "--privatekey", "key.pem"},
                               dir.path());
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        Bytes image = read_bytes(dir / "app.bin");

        Bytes flash(0x14000, 0xFF);
        put(flash, 0, image);
        place_table(flash, make_table({{"FW", 0x10000, 0, 0x4000, 0, 0, 0, 0}}));
        put(flash, 0x10000, image);
        fs::create_directory(dir / "dump");
        write_bytes(dir / "dump" / "whole_flash_data.bin", flash);
        auto r = run_qmpost({"--chipname", chip, "--checkpartition", "whole_flash_data.bin"}, dir / "dump");
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* line : {"Bootheader crc correct", "Boot2 sign = 1", "Boot2 encrypt = 1", "Boot2 hash correct",
                                 "sign = 1", "encrypt = 1", "Image hash correct", "Create FW.bin"})
            EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
        EXPECT_EQ(read_bytes(dir / "dump" / "FW_with_header.bin"), image);
    }
}

}  // namespace
