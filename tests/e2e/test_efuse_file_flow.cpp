// The efuse file flow through the qmpost command line: protecting a file with
// a pincode, checking and dumping it with a typed pincode, and the failures.
// Files are opened with OpenSSL under a security key set in the configuration.
#include <gtest/gtest.h>

#include "support/openssl_reference.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qm::Bytes;
using qmtest::TempDir;

// The run's configuration carries this key and IV, and the bytes the program writes are opened
// with the same pair, so a check only passes if the program used the configured pair.
const Bytes kSecKey = qm::bytes_from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kSecIv = qm::bytes_from_hex("a0a1a2a3a4a5a6a7a8a9aaab00000000");

// A directory with a configuration that sets the security key and IV.
struct Workdir {
    TempDir dir;
    // Built once per Workdir from its directory and handed to every run, so all runs in one
    // Workdir share the same configuration.
    std::vector<std::string> env;
    Workdir() {
        env = qmtest::evp::security_conf_env(dir.path(), kSecKey, kSecIv);
    }
    qmtest::RunResult run(std::vector<std::string> args, const std::string& input = {}) {
        // Each run gets "--chipname qm310" in front and runs in the Workdir directory, so callers
        // give only the efuse options and bare file names.
        args.insert(args.begin(), {"--chipname", "qm310"});
        return qmtest::run_qmpost(args, dir.path(), input, env);
    }
    // After construction the directory already holds one entry of its own. A run that only reads
    // efusedata.bin therefore counts 2, and one that also saves efusedata_pincode.bin counts 3.
    size_t file_count() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    }
};

Bytes sample_map(size_t n) {
    Bytes b(n);
    // Byte i is 0x40 + i, cut to 8 bits: 128 bytes run from 0x40 to 0xbf. From i = 192 the value
    // wraps (0x100 becomes 0x00).
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x40 + i);
    return b;
}

TEST(EfuseFileFlow, ProtectThenDumpWithTypedPincode) {
    Workdir w;
    Bytes plain = sample_map(128);
    qmtest::write_bytes(w.dir / "efusedata.bin", plain);

    auto r = w.run({"--edatafile_in", "efusedata.bin", "--add_pincode", "true", "--pincode", "24681357"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(qmtest::has_line(r.out, "The efuse file:efusedata.bin"));
    // The expected text has no space after "to" because it must match the program's output
    // exactly.
    EXPECT_TRUE(qmtest::has_line(r.out, "Save efuse data toefusedata_pincode.bin"));
    EXPECT_TRUE(qmtest::has_line(r.out, "All Success"));
    Bytes file = qmtest::read_bytes(w.dir / "efusedata_pincode.bin");
    // 4224 is 4096 bytes in front of the 128-byte map.
    ASSERT_EQ(file.size(), 4224u);
    EXPECT_EQ(file[5], 1);
    // Opening the saved file with the same pincode must give back the exact plain map.
    EXPECT_EQ(qmtest::evp::unprotect(file, kSecKey, kSecIv, "24681357"), plain);

    // Typed at the prompt (standard input is not a terminal here). The prompt
    // goes to standard error, so it shows when the log is redirected.
    r = w.run({"--edatafile_in", "efusedata_pincode.bin", "--dump_data", "true"}, "24681357\n24681357\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // One asterisk is echoed per typed digit. The pincode is asked for twice, so standard input
    // holds it twice.
    EXPECT_EQ(r.err, "Efuse is protected by pincode, please input 8 decimal digits:********\n"
                     "Please input again:********\n");
    EXPECT_EQ(r.out.find("please input"), std::string::npos) << r.out;
    EXPECT_TRUE(qmtest::has_line(r.out, "Efuse crc check succeeded"));
    // Dump rows hold 16 bytes and end in "\r\n". The first row is 0x40 to 0x4f from sample_map,
    // and the next starts at 0x50.
    EXPECT_NE(r.out.find("dump data:\r\n40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f\r\n50 51"),
              std::string::npos);
    EXPECT_EQ(r.out.find("24681357"), std::string::npos);
    // The dump adds no file: the entry from setup, efusedata.bin and efusedata_pincode.bin.
    EXPECT_EQ(w.file_count(), 3u);
}

TEST(EfuseFileFlow, SecurityLayerOnlyIsCheckedWithConfiguredKey) {
    Workdir w;
    // This file is protected without a pincode, so only the security layer sits on it.
    qmtest::write_bytes(w.dir / "efusedata.bin", qmtest::evp::protect(sample_map(512), kSecKey, kSecIv));
    auto r = w.run({"--edatafile_in", "efusedata.bin", "--dump_data", "true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qmtest::has_line(r.out, "Efuse crc check succeeded"));
    EXPECT_EQ(r.out.find("dump data:"), std::string::npos);
}

TEST(EfuseFileFlow, WrongPincodeFailsWithStatus1AfterThePause) {
    Workdir w;
    qmtest::write_bytes(w.dir / "efusedata_pincode.bin",
                        qmtest::evp::protect(sample_map(128), kSecKey, kSecIv, "24681357"));
    auto r = w.run({"--edatafile_in", "efusedata_pincode.bin", "--dump_data", "true", "--add_pincode", "true",
                    "--pincode", "24681358"});
    EXPECT_EQ(r.status, 1);
    // The log's stamps are stripped, so its last two lines can be compared exactly.
    auto lines = qmtest::strip_stamps(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Efuse crc check failed");
    EXPECT_EQ(lines.back(), "Failed step: efuse data file");
    EXPECT_EQ(r.out.find("dump data:"), std::string::npos);
    // The input still opens with its real pincode, so the failed run did not rewrite it.
    EXPECT_EQ(qmtest::evp::unprotect(qmtest::read_bytes(w.dir / "efusedata_pincode.bin"), kSecKey, kSecIv, "24681357"),
              sample_map(128));
}

TEST(EfuseFileFlow, FailuresEndWithStatus1AndWriteNothing) {
    Bytes truncated = qmtest::evp::protect(sample_map(128), kSecKey, kSecIv, "24681357");
    // 4100 bytes is short of the 4096 + 128 a full file needs.
    truncated.resize(4100);
    struct Case {
        Bytes content;
        std::vector<std::string> args;
        std::string input, err;
    } cases[] = {
        {sample_map(128), {"--add_pincode", "true"}, "2468", "standard input ended"},
        // No terminal and nothing on standard input: said at once, no waiting.
        {sample_map(128), {"--add_pincode", "true"}, "",
         "no pincode given: standard input is not a terminal and holds none; give it with --pincode"},
        {sample_map(128), {"--add_pincode", "true"}, "24681357\n2468135\n", ""},
        {truncated, {"--dump_data", "true", "--pincode", "24681357"}, "", "efusedata.bin"},
        {sample_map(20), {"--add_pincode", "true", "--pincode", "24681357"}, "", "efusedata.bin"},
    };
    for (const auto& c : cases) {
        Workdir w;
        qmtest::write_bytes(w.dir / "efusedata.bin", c.content);
        auto args = c.args;
        // --edatafile_in goes after each case's own options.
        args.insert(args.end(), {"--edatafile_in", "efusedata.bin"});
        auto r = w.run(args, c.input);
        // An empty expected text is found in any output, so the mismatched-pincode case is checked
        // only by its status and files.
        EXPECT_EQ(r.status, 1) << r.out;
        // Failures are "[Error]" lines of the log.
        EXPECT_NE(r.out.find(c.err), std::string::npos) << r.out;
        // Still the setup entry plus efusedata.bin: no output file was saved.
        EXPECT_EQ(w.file_count(), 2u) << r.out;
        EXPECT_EQ(qmtest::read_bytes(w.dir / "efusedata.bin"), c.content);
    }
}

TEST(EfuseFileFlow, MissingFileNamesIt) {
    Workdir w;
    auto r = w.run({"--edatafile_in", "nothere.bin", "--dump_data", "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[Error] nothere.bin"), std::string::npos) << r.out;
}

}  // namespace
