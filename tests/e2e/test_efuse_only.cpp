// Efuse-only runs through the program: a chip name and no image writes the
// efuse data, raw and mask files in the current directory (or rewrites the
// --edatafile_in file), opened here with OpenSSL under the configured key.
#include "support/efuse_files.h"

namespace {

using namespace efusetest;

// A security pair of its own, so the files can only be opened if the
// configuration was honoured.
const Security kSec = {qm::bytes_from_hex("8899aabbccddeeff0011223344556677"),
                       qm::bytes_from_hex("0102030405060708090a0b0c00000000")};

struct EfuseRun {
    qmtest::TempDir dir;
    std::vector<std::string> env = qmtest::evp::security_conf_env(dir.path(), kSec.key, kSec.iv);
    fs::path cwd = dir / "work";
    EfuseRun() { fs::create_directory(cwd); }
    qmtest::RunResult operator()(std::vector<std::string> args) { return qmtest::run_qmpost(args, cwd, {}, env); }
};

TEST(EfuseOnly, SecurityOptionsIntoCurrentDirectory) {
    EfuseRun run;
    auto r = run({"--chipname", "qm520", "--ejtag_close", "true", "--edbg_mode", "close", "--eisp_mode", "pswd",
                  "--epswd", "0102030405060708", "--eanti_rollback", "true", "--edata", "0x50,80"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(qmtest::has_line(r.out, "Create default efusedata.bin")) << r.out;
    EXPECT_TRUE(qmtest::has_line(r.out, "Encrypt efuse data")) << r.out;
    Outputs out = read_outputs(run.cwd, 128, "efusedata.bin", kSec);
    const Bytes locks = {0x00, 0x00, 0x08, 0x20};
    EXPECT_EQ(diff(out.map, image(128, {{1, {0x02}}, {3, {0xFC}}, {44, seq(8, 1)}, {80, {0x80}}, {119, {0x01}},
                                        {124, locks}})),
              "");
    EXPECT_EQ(diff(out.mask, image(512, {{0, {0xFF}}, {124, locks}})), "");
}

TEST(EfuseOnly, EmptyRunPerFamily) {
    for (const auto& [chip, size, crc] : {std::tuple{"qm510", 512u, Bytes{0x78, 0x75, 0xAA, 0xB2}},
                                          std::tuple{"qm310", 128u, Bytes{0x9D, 0xFA, 0xA8, 0xC2}}}) {
        SCOPED_TRACE(chip);
        EfuseRun run;
        auto r = run({"--chipname", chip});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const Bytes data = qmtest::read_bytes(run.cwd / "efusedata.bin");
        ASSERT_EQ(data.size(), 4096 + size);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), crc);
        EXPECT_EQ(read_outputs(run.cwd, size, "efusedata.bin", kSec).map, Bytes(size, 0));
    }
}

TEST(EfuseOnly, InputFileRewrittenInPlace) {
    EfuseRun run;
    fs::create_directory(run.dir / "keep");
    const fs::path in = run.dir / "keep" / "efuse_in.bin";
    qmtest::write_bytes(in, protect(image(512, {{111, {0x01}}}), kSec));
    auto r = run({"--chipname", "qm530", "--edatafile_in", in.string(), "--pkhash_slot_revoke", "0,3",
                  "--edbg_mode", "pswd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(qmtest::has_line(r.out, "Decrypt efuse data")) << r.out;
    EXPECT_TRUE(fs::is_empty(run.cwd));
    Outputs out = read_outputs(run.dir / "keep", 512, "efuse_in.bin", kSec);
    EXPECT_EQ(diff(out.map, image(512, {{3, {0x30}}, {111, {0x91}}})), "");
}

TEST(EfuseOnly, FailuresEndWithStatus1AndWriteNothing) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* out;  // expected in standard output, or nullptr
        const char* err;  // expected in the "[Error]" line of a diagnostic, or nullptr
    };
    const Row rows[] = {
        {"odd_edata", {"--chipname", "qm510", "--edata", "0x10,123"},
         "[Error] The edata hex_str not correct hexadecimal string", nullptr},
        {"edata_outside_map", {"--chipname", "qm310", "--edata", "0x80,00"}, nullptr, "reach past the end"},
        {"password_length", {"--chipname", "qm510", "--epswd", "0011"}, "Password length should be 16 bytes", nullptr},
        {"password_not_hex", {"--chipname", "qm310", "--epswd", "x011223344556677"}, nullptr, "--epswd"},
        {"revoke_out_of_range", {"--chipname", "qm530", "--pkhash_slot_revoke", "0,7"},
         "[Error] The value of pkhash_slot_revoke is not among 0, 1, 2, or 3", nullptr},
        {"missing_input", {"--chipname", "qm520", "--edatafile_in", "no_such_efuse.bin"}, nullptr, "no_such_efuse.bin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EfuseRun run;
        auto r = run(row.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        if (row.out) {
            EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
        }
        if (row.err) {
            // Diagnostics are "[Error]" lines of the log.
            const size_t error_line = r.out.find("[Error] ");
            EXPECT_NE(error_line, std::string::npos) << r.out;
            EXPECT_NE(r.out.find(row.err, error_line), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        }
        EXPECT_TRUE(fs::is_empty(run.cwd));
    }
}

// An earlier-family input file failing its CRC check ends the run with status 1
// (it used to go on with status 0) and leaves the file as it was.
TEST(EfuseOnly, EarlierFamilyCrcFailureEndsRun) {
    EfuseRun run;
    Bytes file = protect(Bytes(128, 0), kSec);
    file[1] ^= 0x10;
    const fs::path in = run.cwd / "efusedata.bin";
    qmtest::write_bytes(in, file);
    auto r = run({"--chipname", "qm420", "--edatafile_in", in.string(), "--ejtag_close", "true"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(qmtest::has_line(r.out, "Efuse crc check failed")) << r.out;
    EXPECT_EQ(qmtest::read_bytes(in), file);
    EXPECT_FALSE(fs::exists(run.cwd / "efusedata_mask.bin"));
}

// An efuse-only run never sets OpenSSL up (its configuration, error texts and
// provider tables cost about 3 ms of every such run): under a configuration
// that makes OpenSSL's set-up fail, it still succeeds with the same files,
// while an image run, which needs OpenSSL, fails.
TEST(EfuseOnly, LeavesOpenSslAlone) {
    EfuseRun run;
    const fs::path broken = run.dir / "broken.cnf";
    qmtest::write_text(broken,
                       "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = provs\n"
                       "[provs]\nno_such_provider = no_such\n[no_such]\nactivate = 1\n");
    const std::vector<std::string> args = {"--chipname", "qm510", "--ejtag_close", "true", "--edata", "0x50,80"};
    ASSERT_EQ(run(args).status, 0);
    const Bytes expected = qmtest::read_bytes(run.cwd / "efusedata.bin");
    fs::remove(run.cwd / "efusedata.bin");

    run.env.push_back("OPENSSL_CONF=" + broken.string());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(qmtest::read_bytes(run.cwd / "efusedata.bin"), expected);

    fs::copy_file(qmtest::source_dir() / "examples/app.bin", run.cwd / "app.bin");
    fs::copy_file(qmtest::source_dir() / "examples/keys/test_p256_private.pem", run.cwd / "key.pem");
    r = run({"--chipname", "qm510", "--imgfile", "app.bin", "--privatekey", "key.pem"});
    EXPECT_EQ(r.status, 1) << "the broken configuration did not reach OpenSSL\n" << r.out;
}

}  // namespace
