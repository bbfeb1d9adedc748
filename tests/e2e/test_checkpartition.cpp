// qmpost --checkpartition on whole-flash images built by hand.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>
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

// Collects the names directly inside `dir`, without recursing. A set makes the comparison
// independent of the order the directory is listed in, so a test can demand the exact files a run
// left behind, and any extra file shows up as a mismatch.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// True when a log line equals `line` (a red line comes through a pipe as plain text).
bool has_plain_line(const std::string& out, const std::string& line) {
    // Forwards to has_line unchanged, so both helpers accept exactly the same lines.
    return has_line(out, line);
}

// The flash is built with the qm510 layout but checked under --chipname qm518, so the run only
// passes if that name is read with the qm510 layout.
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
    // The dump writes exactly these five files beside the input and nothing more.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"whole_flash_data.bin", "boot2_with_header.bin",
                                                           "partition.bin", "FW.bin", "FW_with_header.bin",
                                                           "media.bin"}));
    EXPECT_EQ(read_bytes(dir / "boot2_with_header.bin"), w.boot2);
    // partition.bin must be the flash bytes from 0xE000 up to 0x10000, that is 0x2000 = 8192
    // bytes, taken as they stand.
    EXPECT_EQ(read_bytes(dir / "partition.bin"), Bytes(w.bytes.begin() + 0xE000, w.bytes.begin() + 0x10000));
    // FW.bin holds the image without its boot header, while FW_with_header.bin holds the whole
    // partition image.
    EXPECT_EQ(read_bytes(dir / "FW.bin"), w.fw_image);
    EXPECT_EQ(read_bytes(dir / "FW_with_header.bin"), w.fw);
    EXPECT_EQ(read_bytes(dir / "media.bin"), w.media);
}

// Each case runs two directories deep (a/b) inside a fresh temporary directory. The checks at the
// end of the loop then prove that no dump landed above the working directory, for example through
// an entry name containing "../".
TEST(CheckPartition, HostileImagesAreReportedAndNothingEscapes) {
    struct Case {
        const char* what;
        Bytes flash;
        std::vector<std::string> lines;  // each must appear
        std::set<std::string> files;     // written besides the input
        // A failed check fails the run; only the climbing-name case overrides this with 0.
        int status = 1;                  // a failed check fails the run
    };
    std::vector<Case> cases;
    WholeFlash w = make_whole_flash("qm310");
    const std::set<std::string> boot2_files = {"boot2_with_header.bin", "partition.bin"};
    // The file is cut 0x100 bytes after 0xE000, where partition.bin starts in the dump test above.
    // The table cannot be found, so no file may be written.
    cases.push_back({"short file", Bytes(w.bytes.begin(), w.bytes.begin() + 0xE100),
                     {"[Error] Partition not found", "[Error] Not a whole_flash_data.bin file"}, {}});
    {
        Bytes f = w.bytes;
        // The table declares 0xFFFF entries, and the file is then cut to 0xF004 so the entries run
        // past its end. boot2 and partition.bin are still dumped before the parse fails.
        place_table(f, make_table(w.entries, 0xFFFF));
        f.resize(0xF004);
        cases.push_back({"entry count past the end", f, {"[Error] Partition parse failed"}, boot2_files});
    }
    {
        // A firmware header cut off by the end of the file.
        Bytes f = w.bytes;
        // Only the "QXNP" magic is written at the entry's start, so a header is recognised there
        // but the file ends before it is whole.
        std::vector<Entry> entries = {{"FW", 0x15FF0, 0, 0x1000, 0, 0, 0, 0}};
        place_table(f, make_table(entries));
        put(f, 0x15FF0, text("QXNP"));
        cases.push_back({"cut-off firmware header", f,
                         {"[Warning] Check header[boot2/partition/app] failed", "[Error] Partition parse failed"},
                         boot2_files});
    }
    {
        // The climbing name is expected to be flattened to ".._.._x.bin" inside the working
        // directory. This case counts as a passing run (status 0).
        std::vector<Entry> entries = {{"../../x", kMediaAt, 0, 0x100, 0, 0, 0, 1}};
        Bytes f = w.bytes;
        place_table(f, make_table(entries));
        std::set<std::string> files = boot2_files;
        files.insert(".._.._x.bin");
        cases.push_back({"climbing entry name", f, {"Create .._.._x.bin"}, files, 0});
    }
    {
        // Partitions no flash holds fail, whether they start past it or run past it
        // (a huge one is not cut short at the end of the file and passed).
        std::vector<Entry> entries = {{"media", 0x2000000, 0, 0x7fffffff, 0, 0, 0, 1}};
        Bytes f = w.bytes;
        place_table(f, make_table(entries));
        // Worked range: start 0x2000000 plus size 0x7fffffff gives 0x81ffffff. Even the start lies
        // beyond 16777216 bytes (16 MiB), so the partition is refused outright.
        cases.push_back({"partition past the flash", f,
                         {"Partition media is not in the flash: 0x2000000..0x81ffffff runs past the 16777216 bytes of the "
                          "largest flash",
                          "[Error] Partition parse failed"},
                         boot2_files});
        // Reuses `f` with a table that starts inside the file but declares 0xfffffff0 bytes. The
        // run must still fail rather than clip the size to the file's end, though media.bin is
        // expected to be written.
        entries = {{"media", kMediaAt, 0, 0xfffffff0, 0, 0, 0, 1}};
        place_table(f, make_table(entries));
        std::set<std::string> files = boot2_files;
        files.insert("media.bin");
        cases.push_back({"partition running past the flash", f, {"[Error] Partition parse failed"}, files});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The input sits two levels down, so "../../x" would reach the temporary directory itself
        // if it were not flattened.
        fs::create_directories(dir / "a" / "b");
        fs::path cwd = dir / "a" / "b";
        write_bytes(cwd / "whole_flash_data.bin", c.flash);
        auto r = run_qmpost({"--chipname", "qm314", "--checkpartition", "whole_flash_data.bin"}, cwd);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& line : c.lines) EXPECT_TRUE(has_plain_line(r.out, line)) << line << "\n" << r.out;
        std::set<std::string> expected = c.files;
        expected.insert("whole_flash_data.bin");
        EXPECT_EQ(files_in(cwd), expected);
        // Neither parent directory may gain a file; each still holds only its own child.
        EXPECT_EQ(files_in(dir / "a"), (std::set<std::string>{"b"}));
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"a"}));
    }
}

// A fresh P-256 private key in PEM form.
std::string p256_private_pem() {
    // Generates a new P-256 key for each call. PEM_write_bio_PrivateKey with no cipher writes it
    // unencrypted into a memory BIO.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    // `text` points into the BIO's own buffer, so it is copied into `pem` before BIO_free releases
    // that buffer.
    long len = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// An image signed and encrypted by qmpost passes qmpost's own check, as boot2
// and as a firmware partition: header CRC, IV block and hash agree.
TEST(CheckPartition, ImagesMadeByQmpostPassTheirOwnCheck) {
    // The same round trip runs for three chips, because each chip has its own header geometry.
    for (const char* chip : {"qm310", "qm430", "qm520"}) {
        SCOPED_TRACE(chip);
        TempDir dir;
        Geometry g = geometry_of(chip);
        // The first 0x1000 bytes are the boot area, with the magic at 0 and the code offset 0x1000
        // stored at the chip's offset_at. 0x1800 bytes of pattern follow, giving 0x2800 bytes in
        // all.
        Bytes app(0x1000, 0);
        put(app, 0, text("QXNP"));
        put32(app, g.offset_at, 0x1000);
        Bytes payload = pattern(0x1800, 0x33);
        app.insert(app.end(), payload.begin(), payload.end());
        write_bytes(dir / "app.bin", app);
        qmtest::write_text(dir / "key.pem", p256_private_pem());
        // Signs and encrypts app.bin in place with a fixed AES key and IV and the fresh private
        // key. The file read back next is therefore the processed image.
        auto made = run_qmpost({"--chipname", chip, "--imgfile", "app.bin", "--key", "000102030405060708090a0b0c0d0e0f",
                                "--iv", "101112131415161718191a1b00000000", "--privatekey", "key.pem"},
                               dir.path());
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        Bytes image = read_bytes(dir / "app.bin");

        // A 0x14000-byte flash erased to 0xFF. The processed image goes at 0 as boot2 and again at
        // 0x10000 as the single FW entry of 0x4000 bytes, so both paths of the check see the same
        // bytes.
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
        // The dumped partition with its header must equal the processed image byte for byte.
        EXPECT_EQ(read_bytes(dir / "dump" / "FW_with_header.bin"), image);
    }
}

}  // namespace

namespace {

// The anchors apply to boot2 and every image, each entry on its own; the
// check goes on past a failed one and names them all.
TEST(CheckPartition, AnchorsApplyToEveryImageAndEveryFailureIsNamed) {
    TempDir dir;
    // The fixture here leaves boot2 unsigned and signs FW, so any key-hash anchor necessarily
    // fails boot2.
    WholeFlash w = make_whole_flash("qm510", 1, 0);  // boot2 unsigned, FW signed
    write_bytes(dir / "whole_flash_data.bin", w.bytes);
    // The right anchor is the hex SHA-256 of the signing key's x and y coordinates.
    const std::string right = qm::bytes_to_hex(sha256(signing_key_xy()));
    struct Case {
        const char* what;
        std::string pk_hash;
        int status;
        std::vector<std::string> failed;
    };
    // With the right hash only boot2's two checks fail. With a foreign hash of 64 'c' digits, FW's
    // trusted_pk_hash fails as well, and all three are listed.
    const std::vector<Case> cases = {
        {"right key hash", right, 1, {"boot2: signature", "boot2: trusted_pk_hash"}},
        {"other key hash", std::string(64, 'c'), 1, {"boot2: signature", "boot2: trusted_pk_hash", "FW: trusted_pk_hash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run_qmpost({"--chipname", "qm510", "--checkpartition", "whole_flash_data.bin", "--trust_pkhash",
                             c.pk_hash, "--format", "json"},
                            dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        // In json format, standard output holds only the document, which is why the log checks
        // below read r.err.
        const nlohmann::json doc = nlohmann::json::parse(r.out);  // standard output is the document
        EXPECT_EQ(doc["document"], "checkpartition");
        EXPECT_EQ(doc["passed"], false);
        EXPECT_EQ(doc["failed"], nlohmann::json(c.failed));
        // The log went to standard error, and the check went on past boot2.
        EXPECT_TRUE(has_line(r.err, "Boot2 signature error: signature type 0: not signed")) << r.err;
        EXPECT_TRUE(has_line(r.err, "[Error] Boot2 parse failed")) << r.err;
        // "Create media.bin" appears after the boot2 failure, which shows the run went on past it.
        EXPECT_TRUE(has_line(r.err, "Create media.bin")) << r.err;
    }
    // No anchor: the status stays 0 for a sound table, as it always was, but
    // the signed parts are said to be not anchored, in the log and the JSON.
    auto plain = run_qmpost({"--chipname", "qm510", "--checkpartition", "whole_flash_data.bin"}, dir.path());
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_TRUE(has_line(plain.out, "Image signature correct (P-256/SHA-256)")) << plain.out;
    EXPECT_TRUE(has_line(plain.out, "[Warning] Not anchored: FW is signed, but no trust anchor was given "
                                    "(--trust_publickey, --trust_pkhash or --trust_efuse)"))
        << plain.out;
    auto plain_json =
        run_qmpost({"--chipname", "qm510", "--checkpartition", "whole_flash_data.bin", "--format", "json"}, dir.path());
    EXPECT_EQ(plain_json.status, 0);
    const nlohmann::json doc = nlohmann::json::parse(plain_json.out);
    EXPECT_EQ(doc["trust"], "no_anchor");
    // rfind with position 0 is a starts-with test: it returns 0 only when the verdict begins with
    // the prefix.
    EXPECT_EQ(doc["verdict"].get<std::string>().rfind("not anchored: no trust anchor given for the signed FW; ", 0), 0u)
        << doc["verdict"];
    // A data partition has nothing checked: never counted as passed.
    for (const auto& e : doc["entries"])
        if (e["name"] == "media") {
            EXPECT_EQ(e["passed"], false);
            EXPECT_EQ(e["checks"][0]["status"], "skipped");
        }
    EXPECT_NE(doc["verdict"].get<std::string>().find("; nothing to check in media"), std::string::npos) << doc["verdict"];
}

// A data partition beyond the end of the file is not in the file: nothing is
// checked or dumped, and it is said so.
TEST(CheckPartition, PartitionBeyondTheFileIsNotInTheFile) {
    TempDir dir;
    WholeFlash w = make_whole_flash("qm510");
    std::vector<Entry> entries = w.entries;
    // PSM starts at 0x400000, past the end of the fixture file. It is reported as skipped, exit
    // status stays 0, and no PSM.bin is written.
    entries.push_back({"PSM", 0x400000, 0, 0x8000, 0, 0, 0, 1});
    place_table(w.bytes, make_table(entries));
    write_bytes(dir / "whole_flash_data.bin", w.bytes);
    auto r = run_qmpost({"--chipname", "qm510", "--checkpartition", "whole_flash_data.bin", "--format", "json"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    bool seen = false;
    for (const auto& e : doc["entries"])
        if (e["name"] == "PSM") {
            seen = true;
            EXPECT_EQ(e["passed"], false);
            EXPECT_EQ(e["checks"][0]["status"], "skipped");
            EXPECT_EQ(e["checks"][0]["note"].get<std::string>().rfind("not in the file: it starts at 0x400000, the file ends at ", 0), 0u)
                << e.dump();
        }
    EXPECT_TRUE(seen) << r.out;
    EXPECT_FALSE(fs::exists(dir / "PSM.bin"));
}

TEST(CheckPartition, MoreEntriesThanATableHoldsAreRefusedBeforeAnyDump) {
    TempDir dir;
    WholeFlash w = make_whole_flash("qm310");
    // Seventeen entries is one more than the 16 a table holds. The run fails after boot2 and
    // partition.bin are dumped but before any entry is dumped.
    std::vector<Entry> many(17, Entry{"big", 0x10000, 0, 0x6000, 0, 0, 0, 0});
    place_table(w.bytes, make_table(many));
    write_bytes(dir / "whole_flash_data.bin", w.bytes);
    auto r = run_qmpost({"--chipname", "qm310", "--checkpartition", "whole_flash_data.bin"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.out, "Partition entry count 17 is more than the 16 entries a table holds")) << r.out;
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"whole_flash_data.bin", "boot2_with_header.bin", "partition.bin"}));
    // Entries that point at one region dump it once.
    std::vector<Entry> same(3, Entry{"big", 0x10000, 0, 0x6000, 0, 0, 0, 0});
    same[1].name = "big2";
    same[2].name = "big3";
    place_table(w.bytes, make_table(same));
    write_bytes(dir / "whole_flash_data.bin", w.bytes);
    auto twice = run_qmpost({"--chipname", "qm310", "--checkpartition", "whole_flash_data.bin"}, dir.path());
    // The refused overlaps fail the run even though the first dump, big.bin, is written.
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(has_line(twice.out, "Partition big2 overlaps a part dumped before: its files are not written")) << twice.out;
    EXPECT_TRUE(fs::exists(dir / "big.bin"));
    EXPECT_FALSE(fs::exists(dir / "big2.bin"));
    EXPECT_FALSE(fs::exists(dir / "big3.bin"));
}

}  // namespace

namespace {

// --appkeys true: the firmware images are anchored by the application's hash
// slot, boot2 only by the boot loader's, which that build leaves empty.
TEST(CheckPartition, AppKeysAnchorTheImagesByTheApplicationSlotAndBoot2ByItsOwn) {
    TempDir dir;
    const fs::path ex = qmtest::source_dir() / "examples";
    // The bundled example's image, board directory and keys are copied so that the build writes
    // only into the temporary directory.
    for (const char* part : {"app.bin", "board", "keys"}) fs::copy(ex / part, dir / part, fs::copy_options::recursive);
    // Builds with --appkeys true and writes the whole flash to wf.bin. The efusedata.bin the check
    // anchors on is read from the same directory.
    auto made = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board", "--privatekey",
                            "keys/test_p256_private.pem", "--appkeys", "true", "--mkflash", "wf.bin"},
                           dir.path());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    fs::create_directory(dir / "d");
    auto r = run_qmpost({"--chipname", "qm510", "--checkpartition", "../wf.bin", "--trust_efuse", "../efusedata.bin",
                         "--format", "json"},
                        dir / "d");
    EXPECT_EQ(r.status, 1);
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    // Only boot2 fails the efuse anchor. The key's hash stands only in the application slot, which
    // the note says the boot ROM does not check boot2 against.
    EXPECT_EQ(doc["failed"], nlohmann::json({"boot2: efuse_public_key_hash"})) << r.out;
    for (const auto& c : doc["checks"])
        if (c["id"] == "efuse_public_key_hash" && c["entry"] == "boot2")
            EXPECT_NE(c["note"].get<std::string>().find("; the key's hash stands only in app_public_key_hash (bytes 416..448), "
                                                        "the application's slot, which the boot ROM does not check boot2 against"),
                      std::string::npos)
                << c.dump();
    // For the firmware image, the log names the application slot (bytes 416..448) as where the
    // efuse hash matched.
    EXPECT_TRUE(has_line(r.err, "Image public key hash matches the efuse: "
                                    "5bf7ab4bdac0d11885a9b3cbec357bf0424857d3d6bfac5cc361a661e744fd1d (matches "
                                    "app_public_key_hash (bytes 416..448))"))
        << r.err;
}

}  // namespace
