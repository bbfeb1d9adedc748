// Mistakes that once ended with status 0 and output that looked finished:
// each now ends the run with its message and leaves every file as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace qmtest;

namespace {

const std::string kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kIv = "f0f1f2f3f4f5f6f7f8f9fafb00000000";

// Maps each regular file's path, relative to dir and including subdirectories, to its bytes.
// Comparing two snapshots shows any file created, removed or changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_directory()) continue;
        qm::Bytes b = read_bytes(e.path());
        files[fs::relative(e.path(), dir).string()] = std::string(b.begin(), b.end());
    }
    return files;
}

struct Row {
    std::string name;
    std::vector<std::string> args;  // run in a folder holding app.bin (the example image), key.pem and raw.bin
    // 1 is a failure the program reports in standard output. 2 is a refusal by the option parser,
    // whose message goes to standard error.
    int status;
    std::string text;  // expected in standard output (status 1) or standard error (status 2)
};

void run_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::copy_file(source_dir() / "examples/app.bin", dir / "app.bin");
        fs::copy_file(source_dir() / "examples/keys/test_p256_private.pem", dir / "key.pem");
        // 4096 bytes of 0x5A with no boot header, for the rows that try to sign or encrypt it.
        write_bytes(dir / "raw.bin", qm::Bytes(4096, 0x5A));  // no boot header
        // Taken after the inputs are staged, so only changes made by the run show up.
        const auto before = snapshot(dir.path());
        RunResult r = run_qmpost(row.args, dir.path());
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        const std::string& where = row.status == 2 ? r.err : r.out;
        EXPECT_NE(where.find(row.text), std::string::npos) << where;
        // Every row, whatever its status, must leave the folder exactly as it was.
        EXPECT_EQ(snapshot(dir.path()), before) << "files changed";
    }
}

}  // namespace

TEST(FailClosed, SecurityInputGivenButIncomplete) {
    run_rows({
        {"iv_without_key", {"--chipname", "qm510", "--imgfile", "app.bin", "--iv", kIv}, 1,
         "[Error] AES key not given (--iv was given without --key)"},
        {"unset_key_variable", {"--chipname", "qm510", "--imgfile", "app.bin", "--key", "", "--iv", kIv}, 1,
         "[Error] AES key not given"},
        {"key_without_iv", {"--chipname", "qm510", "--imgfile", "app.bin", "--key", kKey}, 1,
         "[Error] AES IV not given"},
        {"sign_without_header", {"--chipname", "qm510", "--imgfile", "raw.bin", "--privatekey", "key.pem"}, 1,
         "[Error] raw.bin has no boot header, so it cannot be signed or encrypted"},
        {"encrypt_without_header", {"--chipname", "qm520", "--imgfile", "raw.bin", "--key", kKey, "--iv", kIv}, 1,
         "[Error] raw.bin has no boot header"},
    });
}

TEST(FailClosed, SwitchValuesThatDoNotActAreRefused) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"--ejtag_close", "yes"}, {"--ejtag_close", "True"}, {"--edbg_mode", "closed"}, {"--eanti_rollback", "1"},
        {"--secp384r1", "ture"},  {"--appkeys", "separate"}, {"--ehbn_jump", "False"}, {"--eflash_pdelay", "7"},
        {"--eflash_pdelay", "-1"},
    };
    std::vector<Row> rows;
    for (const auto& [option, value] : refused)
        rows.push_back({option + " " + value, {"--chipname", "qm510", option, value}, 2,
                        "error: argument " + option + ": invalid value '" + value + "'"});
    run_rows(rows);
}

TEST(FailClosed, OffValuesAndOfferedValuesStillLeaveTheSwitch) {
    // The same efuse files as a run without the switch: the value does not act.
    auto efuse_of = [](const std::vector<std::string>& extra) {
        // Each call runs efuse-only in a fresh folder and returns its efusedata_raw.bin, so two
        // calls compare only the efuse content.
        TempDir dir;
        std::vector<std::string> args = {"--chipname", "qm510"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return read_bytes(dir / "efusedata_raw.bin");
    };
    const qm::Bytes plain = efuse_of({});
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
             {"--ejtag_close", "false"}, {"--ejtag_close", "OFF"}, {"--ermsb", "No"}, {"--eanti_rollback", "0"},
             {"--edbg_mode", "open"}, {"--eisp_mode", "Off"}, {"--ehbn_jump", "true"}}) {
        SCOPED_TRACE(extra[0] + " " + extra[1]);
        EXPECT_EQ(efuse_of(extra), plain);
    }
    // Shows that the comparison can see a difference, so the equal results above mean something.
    EXPECT_NE(efuse_of({"--ejtag_close", "true"}), plain);  // the acting value still acts
}

TEST(FailClosed, MessagesPointToTheFix) {
    run_rows({
        {"unknown_chip", {"--chipname", "qm999"}, 1, "Known chip names: qm310, qm314, qm420"},
        {"key_length", {"--chipname", "qm510", "--imgfile", "app.bin", "--key", "0011", "--iv", kIv}, 1,
         "[Error] Key length error\n"},
        {"key_length_hint", {"--chipname", "qm510", "--imgfile", "app.bin", "--key", "0011", "--iv", kIv}, 1,
         "must be 16, 24 or 32 bytes"},
    });
}
