// The door as a user meets it through the binary: an output that lands on an
// input or on another output is refused before anything is written (status
// 2, both roles named, every file as it was); replaced files owned by
// another user get no bits of theirs; --format json gives one document on
// standard output whatever happens; usage problems are status 2.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace qmtest;

namespace {

const std::string kAesKey = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kAesIv = "f0f1f2f3f4f5f6f7f8f9fafb00000000";

// The bundled example in a fresh folder: app.bin, board/, keys/, and the
// public key of the example key.
void copy_example(const fs::path& dir) {
    const fs::path example = source_dir() / "examples";
    fs::copy_file(example / "app.bin", dir / "app.bin");
    fs::copy(example / "board", dir / "board", fs::copy_options::recursive);
    fs::copy(example / "keys", dir / "keys", fs::copy_options::recursive);
}

std::vector<std::string> build_line() {
    return {"--chipname", "qm510",   "--imgfile", "app.bin", "--brdcfgdir", "board", "--privatekey",
            "keys/test_p256_private.pem", "--key", kAesKey, "--iv", kAesIv};
}

// Every file under `dir` with its bytes (a link by where it points).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) files[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) files[name] = read_text(e.path());
    }
    return files;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string shown(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += a + " ";
    return s;
}

}  // namespace

TEST(Door, AnOutputOnAnInputOrAnotherOutputIsRefusedAndNothingChanges) {
    struct Case {
        std::vector<std::string> extra;  // added to the build line
        std::string output_role;         // both roles appear in the message
        std::string other_role;
        std::vector<std::string> line = {};  // instead of the build line
    };
    const std::vector<std::string> build = build_line();
    const std::vector<std::string> aes = {"--key", kAesKey, "--iv", kAesIv};
    const Case cases[] = {
        {{"--report", "app.bin"}, "the report (--report)", "would replace the image (app.bin)"},
        {{"--mkflash", "./app.bin"}, "the whole-flash image (--mkflash)", "would replace the image (app.bin)"},
        {{"--report", "alias.bin"}, "the report (--report)", "would replace the image (app.bin)"},  // a symbolic link
        {{"--mkflash", "hard.bin"}, "the whole-flash image (--mkflash)", "would replace the image (app.bin)"},  // a hard link
        {{"--report", "keys/test_p256_private.pem"}, "the report (--report)", "the private key (--privatekey)"},
        {{"--report", "board/partition_cfg.toml"}, "the report (--report)", "the partition file of the board directory"},
        {{"--mkflash", "board/boot2_example.bin"}, "the whole-flash image (--mkflash)",
         "the boot2/bootloader file of the board directory"},
        {{"--report", "board/../board/rf_params.dts"}, "the report (--report)", "the dts file of the board directory"},
        {{"--mkflash", "media.bin", "--flashpart", "media=media.bin"}, "the whole-flash image (--mkflash)",
         "the part media (--flashpart)"},
        {{"--mkflash", "f.bin", "--report", "./f.bin"}, "the whole-flash image (--mkflash)", "the report (--report)"},
        // Outputs the run makes on its way, against an output the door named.
        {{"--mkflash", "app.xz"}, "the OTA files of app.bin", "the whole-flash image (--mkflash)"},
        {{"--report", "app.bin.hash"}, "the OTA files of app.bin", "the report (--report)"},
        {{"--report", "partition.bin"}, "the partition table (partition.bin)", "the report (--report)"},
        {{"--report", "efusedata.bin"}, "the report (--report)", "would land on the efuse data file (efusedata.bin)"},
        {{"--report", "mfg_example.bin"}, "the mfg copy of board/mfg_example.bin", "the report (--report)"},
        // Two outputs of the run on one file: the efuse files beside an
        // image or a data file that has their name.
        {aes, "the efuse data file (efusedata.bin)", "would replace the image (e/efusedata.bin)",
         {"--chipname", "qm510", "--imgfile", "e/efusedata.bin", "--privatekey", "keys/test_p256_private.pem"}},
        {aes, "the efuse data file (efusedata.bin)", "would replace the image (e/efusedata.bin)",
         {"--chipname", "qm510", "--imgfile", "e/efusedata.bin", "--brdcfgdir", "board"}},
        {aes, "the raw efuse map (efusedata_raw.bin)", "the user data file (--datafile) (e/efusedata_raw.bin)",
         {"--chipname", "qm510", "--datafile", "e/efusedata_raw.bin"}},
        {aes, "the efuse data file (efusedata.bin)", "the user data file (--datafile) (app.bin)",
         {"--chipname", "qm510", "--datafile", "app.bin", "--edatafile_in", "./app.bin"}},
        {{}, "the efuse mask (efusedata_mask.bin)", "the efuse data file (--edatafile_in) (e/efusedata_mask.bin)",
         {"--chipname", "qm510", "--edatafile_in", "e/efusedata_mask.bin"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> args = with(c.line.empty() ? build : c.line, c.extra);
        SCOPED_TRACE(shown(args));
        TempDir dir;
        copy_example(dir.path());
        fs::create_directory(dir / "e");
        fs::copy_file(dir / "app.bin", dir / "e/efusedata.bin");
        write_text(dir / "e/efusedata_raw.bin", "user data");
        write_text(dir / "e/efusedata_mask.bin", "an efuse data file");
        // Outputs of an earlier run lie where this one writes, as in a build folder.
        for (const char* earlier : {"app.xz", "app.bin.hash", "partition.bin", "efusedata.bin", "mfg_example.bin"})
            write_text(dir / earlier, std::string("earlier ") + earlier);
        fs::create_symlink("app.bin", dir / "alias.bin");
        fs::create_hard_link(dir / "app.bin", dir / "hard.bin");
        const auto before = snapshot(dir.path());
        const RunResult r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        const std::string said = r.out + r.err;
        EXPECT_NE(said.find(c.output_role), std::string::npos) << said;
        EXPECT_NE(said.find(c.other_role), std::string::npos) << said;
        EXPECT_NE(said.find("choose another file"), std::string::npos) << said;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(Door, SplitSigningAndCheckOutputsOnInputsAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string output_role;
        std::string other_role;
    };
    const Case cases[] = {
        {{"--chipname", "qm520", "--imgfile", "app.bin", "--digest_out", "./app.bin", "--publickey", "pub.pem"},
         {},
         "the digest (--digest_out)",
         "would replace the image (app.bin)"},
        {{"--chipname", "qm520", "--imgfile", "app.bin", "--digest_out", "d", "--publickey", "d.pubkey"},
         {},
         "the public key (--digest_out, .pubkey)",
         "the public key (--publickey)"},
        {{"--chipname", "qm520", "--imgfile", "app.bin", "--digest_out", "d", "--publickey", "pub.pem", "--report",
          "d.pkhash"},
         {},
         "the public key hash (--digest_out, .pkhash)",
         "the report (--report)"},
        {{"--chipname", "qm510", "--datafile", "app.bin", "--key", kAesKey, "--iv", kAesIv, "--report", "efusedata.bin"},
         {},
         "the report (--report)",
         "would land on the efuse data file (efusedata.bin)"},
        {{"--chipname", "qm510", "--checkpartition", "app.bin", "--report", "app.bin"},
         {},
         "the report (--report)",
         "the whole-flash image (--checkpartition)"},
        {{"--chipname", "qm510", "--imgfile", "app.bin", "--report", "conf.toml"},
         {"QMPOST_CONF=conf.toml"},
         "the report (--report)",
         "the configuration file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        TempDir dir;
        copy_example(dir.path());
        // The door refuses before it reads them.
        write_text(dir / "d.pubkey", "a public key");
        write_text(dir / "pub.pem", "a public key");
        write_text(dir / "conf.toml", "replace_name_list = []\n");
        const auto before = snapshot(dir.path());
        const RunResult r = run_qmpost(c.args, dir.path(), {}, c.env);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        const std::string said = r.out + r.err;
        EXPECT_NE(said.find(c.output_role), std::string::npos) << said;
        EXPECT_NE(said.find(c.other_role), std::string::npos) << said;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// A whole-flash image named like a part its check writes: refused, nothing
// written (the parts of the check are not kept either).
TEST(Door, TheCheckDoesNotWriteAPartOverTheImageItChecks) {
    TempDir dir;
    copy_example(dir.path());
    ASSERT_EQ(run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board", "--mkflash",
                          "whole.bin"},
                         dir.path())
                  .status,
              0);
    fs::create_directories(dir / "check");
    fs::copy_file(dir / "whole.bin", dir / "check/FW.bin");
    const auto before = snapshot(dir / "check");
    const RunResult r = run_qmpost({"--chipname", "qm510", "--checkpartition", "FW.bin"}, dir / "check");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("FW.bin: a part the check writes would replace the whole-flash image being checked (FW.bin); choose another file or another folder for the parts"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(snapshot(dir / "check"), before);
    // Into a folder of their own, the parts are written and the check passes.
    EXPECT_EQ(run_qmpost({"--chipname", "qm510", "--checkpartition", "FW.bin", "--outdir", "."}, dir / "check").status, 2);
    fs::create_directories(dir / "check/parts");
    EXPECT_EQ(run_qmpost({"--chipname", "qm510", "--checkpartition", "FW.bin", "--outdir", "parts"}, dir / "check").status,
              0);
    EXPECT_EQ(read_bytes(dir / "check/FW.bin"), read_bytes(dir / "whole.bin"));
    EXPECT_TRUE(fs::is_regular_file(dir / "check/parts/FW.bin"));
}

// As root in a shared sticky folder, replacing another user's files: the new
// file is root's, with the mode of a new file, never world-writable or setuid.
TEST(Door, ReplacedFilesOfAnotherUserKeepNoneOfTheirBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    const mode_t umask_before = ::umask(022);
    TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    copy_example(shared);
    struct Planted {
        std::string name;
        mode_t mode;
        uid_t owner;  // 0: root's own
        mode_t expected;
    };
    const Planted planted[] = {
        {"r.json", 06777, 12345, 0644},         // another user's, setuid and world-writable
        {"app.digest", 0666, 12345, 0644},      // another user's digest, world-writable
        {"app.digest.pkhash", 0640, 0, 0640},   // root's own keeps its bits
        {"app.digest.pubkey", 06755, 0, 0755},  // but never setuid or setgid
    };
    for (const Planted& p : planted) {
        write_text(shared / p.name, "planted");
        ASSERT_EQ(::chown((shared / p.name).c_str(), p.owner, p.owner), 0);
        ASSERT_EQ(::chmod((shared / p.name).c_str(), p.mode), 0);
    }
    const RunResult r = run_qmpost({"--chipname", "qm520", "--imgfile", "app.bin", "--digest_out", "app.digest",
                                    "--privatekey", "keys/test_p256_private.pem", "--report", "r.json"},
                                   shared);
    ::umask(umask_before);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.name);
        struct stat st {};
        ASSERT_EQ(::stat((shared / p.name).c_str(), &st), 0);
        EXPECT_NE(read_text(shared / p.name), "planted");
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, p.expected);
    }
    EXPECT_EQ(fs::file_size(shared / "app.digest"), 32u);
}

// With --format json standard output is one JSON document, on success and on
// failure (the error inside); the log goes to standard error.
TEST(Door, FormatJsonGivesOneDocumentOnEveryFlowWhateverHappens) {
    TempDir dir;
    copy_example(dir.path());
    fs::copy_file(dir / "app.bin", dir / "raw.bin");
    fs::copy_file(dir / "app.bin", dir / "plain.bin");
    // A board directory without a .dts: its warning goes to standard error.
    fs::create_directories(dir / "nodts");
    for (const char* f : {"partition_cfg.toml", "boot2_example.bin", "mfg_example.bin"})
        fs::copy_file(dir / "board" / f, dir / "nodts" / f);
    ASSERT_EQ(run_qmpost({"--chipname", "qm510", "--imgfile", "raw.bin", "--brdcfgdir", "board", "--mkflash",
                          "whole.bin"},
                         dir.path())
                  .status,
              0);
    ASSERT_EQ(run_qmpost(build_line(), dir.path()).status, 0);  // its efuse files are the ones verified against
    fs::create_directories(dir / "parts");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string document;
    };
    const Case cases[] = {
        {{"--chipname", "qm510", "--verify", "app.bin", "--trust_efuse", "efusedata.bin", "--key", kAesKey, "--iv",
          kAesIv},
         0,
         "verify"},
        {{"--chipname", "qm510", "--verify", "plain.bin"}, 1, "verify"},
        {{"--chipname", "qm510", "--verify", "missing.bin"}, 1, "error"},
        {{"--chipname", "qm999", "--verify", "app.bin"}, 2, "error"},
        {{"--verify", "app.bin", "--key", kAesKey}, 2, "error"},
        {{"--info", "partition.bin"}, 0, "info"},
        {{"--info", "missing.bin"}, 1, "error"},
        {{"--info", "app.bin", "--kye=" + kAesKey}, 2, "error"},
        {{"--chipname", "qm510", "--checkpartition", "whole.bin", "--outdir", "parts"}, 0, "checkpartition"},
        {{"--chipname", "qm510", "--checkpartition", "app.bin", "--outdir", "parts"}, 1, "checkpartition"},
        {{"--chipname", "qm510", "--checkpartition", "whole.bin", "--outdir", "nowhere"}, 1, "error"},
        {{"--chipname", "qm510", "--imgfile", "raw.bin", "--brdcfgdir", "nodts", "--mkflash", "w2.bin"}, 0, "mkflash"},
        {{"--chipname", "qm510", "--imgfile", "missing.bin", "--brdcfgdir", "board", "--mkflash", "w3.bin"},
         1,
         "mkflash"},
        {{"--chipname", "qm510", "--imgfile", "raw.bin", "--mkflash", "w4.bin"}, 2, "error"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& format : {std::vector<std::string>{"--format", "json"},
                                                        std::vector<std::string>{"--format=json"}}) {
            const std::vector<std::string> args = with(c.args, format);
            SCOPED_TRACE(shown(args));
            const RunResult r = run_qmpost(args, dir.path());
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            nlohmann::json doc;
            ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;  // the whole of standard output
            EXPECT_EQ(doc["document"], c.document);
            EXPECT_EQ(doc["passed"], c.status == 0);
            EXPECT_TRUE(doc.contains("schema_version") && doc.contains("qmpost_version"));
            if (c.document == "error") {
                EXPECT_EQ(doc["error"]["status"], c.status);
                EXPECT_FALSE(doc["error"]["message"].get<std::string>().empty());
            }
            // The secret typed under a misspelt name is shown nowhere.
            EXPECT_EQ((r.out + r.err).find(kAesKey), std::string::npos);
        }
    }
    // The log of a build run that asked for a document is on standard error.
    const RunResult nodts = run_qmpost({"--chipname", "qm510", "--imgfile", "raw.bin", "--brdcfgdir", "nodts",
                                        "--mkflash", "w5.bin", "--format", "json"},
                                       dir.path());
    EXPECT_NE(nodts.err.find("[Warning] No dts file found"), std::string::npos) << nodts.err;
}

TEST(Door, FormatJsonIsRefusedWhereTheFlowHasNoDocument) {
    TempDir dir;
    copy_example(dir.path());
    const auto before = snapshot(dir.path());
    const RunResult r = run_qmpost(with(build_line(), {"--format", "json"}), dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qmpost: error: --format is not used by the image flow"), std::string::npos) << r.err;
    // A script that asked for a document still gets one.
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["document"], "error");
    EXPECT_EQ(doc["error"]["status"], 2);
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Every usage problem the door finds is status 2, told on standard error
// after the usage lines, and nothing is written.
TEST(Door, UsageProblemsAreStatus2AndChangeNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--chipname", "qm510", "--imgfile", "app.bin", "--eflash_pdelay", "7"},
         "qmpost: error: argument --eflash_pdelay: invalid value '7' (0, 1, 2 or 3)"},
        {{"--chipname", "qm510", "--imgfile", "app.bin", "--mkflash", "f.bin"},
         "qmpost: error: --mkflash needs a partition description (--ptfile or a board directory)"},
        {{"--chipname", "qm510", "--verify", "app.bin", "--format", "xml"},
         "qmpost: error: argument --format: invalid choice: 'xml' (choose from 'text', 'json')"},
        {{"--chipname", "qm510", "--verify", "app.bin", "--publickey", "pub.pem"},
         "qmpost: error: --publickey is not used by --verify"},
        {{"--chipname", "qm510", "--verify", "app.bin", "--key", kAesKey},
         "qmpost: error: --key goes with --iv on --verify (the image is decrypted with both)"},
        {{"--chipname", "qm510", "--info", "app.bin", "--outdir", "board"},
         "qmpost: error: --outdir is not used by --info"},
        {{"--chipname", "qm510", "--imgfile", "app.bin", "--trust_publickey", "pub.pem"},
         "qmpost: error: --trust_publickey is not used by the image flow"},
        {{"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board", "--info", "app.bin"},
         "qmpost: error: --imgfile is not used by --info"},
        {{"--chipname", "qm510", "--verify", "app.bin", "--info", "app.bin"},
         "qmpost: error: --verify and --info cannot be combined: one flow per run"},
        {{"--chipname", "qm510", "--checkpartition", "app.bin", "--pincode", "12345678"},
         "qmpost: error: --pincode is not used by --checkpartition without --trust_efuse"},
        {{"--privkey", "keys/test_p256_private.pem"}, "did you mean --privatekey?"},
        {{"--kye=" + kAesKey}, "qmpost: error: unrecognized argument: --kye"},
        // One request per run: an added option once, a security option with one value.
        {{"--chipname", "qm510", "--verify", "app.bin", "--verify", "app.xz"},
         "qmpost: error: argument --verify: given twice (one run takes it once)"},
        {{"--chipname", "qm510", "--verify", "app.bin", "--trust_efuse", "a.bin", "--trust_efuse", "a.bin"},
         "qmpost: error: argument --trust_efuse: given twice (one run takes it once)"},
        {{"--chipname", "qm510", "--imgfile", "app.bin", "--key", kAesKey, "--iv", kAesIv, "--key=00" + kAesKey.substr(2)},
         "qmpost: error: argument --key: given twice with different values (which one is meant?)"},
        {{"--chipname", "qm510", "--checkpartition", "a.bin", "--checkpartition", "b.bin"},
         "qmpost: error: argument --checkpartition: given twice with different values (which one is meant?)"},
        // Values outside their set on the checking flows.
        {{"--chipname", "qm999", "--verify", "app.bin"},
         "qmpost: error: argument --chipname: invalid choice: 'qm999' (choose from qm310, qm314, qm420, qm424, "
         "qm426, qm430, qm434, qm510, qm518, qm520, qm530)"},
        {{"--chipname", "qm999", "--checkpartition", "app.bin"}, "qmpost: error: argument --chipname: invalid choice: "
         "'qm999' (choose from qm310, qm314, qm420, qm424, qm426, qm430, qm434, qm510, qm518, qm520, qm530)"},
        {{"--chipname", "qm510", "--verify", "app.bin", "--key", kAesKey, "--iv", "f0f1"},
         "qmpost: error: argument --iv: AES IV length error"},
        {{"--chipname", "qm510", "--verify", "app.bin", "--key", kAesKey, "--iv", "zz" + kAesIv.substr(2)},
         "qmpost: error: argument --iv: AES IV is not 32 hex digits: \"zz" + kAesIv.substr(2) + "\""},
        // Security options the flow or the chip does not act on.
        {{"--chipname", "qm510", "--edbg_mode", "close", "--privatekey", "keys/test_p256_private.pem"},
         "qmpost: error: --privatekey is not used by an efuse-only run (no --imgfile): it acts on the images a "
         "build run signs and encrypts"},
        {{"--chipname", "qm510", "--xtsmode", "1"},
         "qmpost: error: --xtsmode is not used by an efuse-only run (no --imgfile): it acts on the images a build "
         "run signs and encrypts"},
        {{"--chipname", "qm510", "--imgfile", "app.bin", "--pkhash_slot_revoke", "1"},
         "qmpost: error: --pkhash_slot_revoke is not used on qm510"},
        {{"--chipname", "qm520", "--imgfile", "app.bin", "--pkhash_slot", "1"},
         "qmpost: error: --pkhash_slot is not used on qm520"},
        {{"--chipname", "qm530", "--imgfile", "app.bin", "--pkh192", "true"},
         "qmpost: error: --pkh192 is not used on qm530"},
        {{"--chipname", "qm510", "--imgfile", "app.bin", "--pkh_to_flash_otp", "true"},
         "qmpost: error: --pkh_to_flash_otp is not used on qm510"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        TempDir dir;
        copy_example(dir.path());
        write_text(dir / "pub.pem", "");
        const auto before = snapshot(dir.path());
        const RunResult r = run_qmpost(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("usage: qmpost ", 0), 0u) << r.err;
        EXPECT_TRUE(has_line(r.err, c.line)) << r.err;
        EXPECT_EQ((r.out + r.err).find(kAesKey), std::string::npos);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// An input that is missing or not a regular file is named with its cause,
// on the line before the one build scripts match.
TEST(Door, UnreadableInputsAreNamedBeforeTheKnownLine) {
    struct Case {
        std::vector<std::string> args;
        std::string cause;
        std::string known;  // the line build scripts match ("" when none)
    };
    const Case cases[] = {
        {{"--imgfile", "ff"}, "ff: not a regular file", "[Error] Create ota file failed"},
        {{"--imgfile", "app.bin", "--dtsfile", "ff"}, "ff: cannot read: not a regular file", "[Error] Create failed"},
        {{"--imgfile", "app.bin", "--dtsfile", "nosuch.dts"}, "nosuch.dts: cannot read: No such file or directory",
         "[Error] Create failed"},
        {{"--imgfile", "app.bin", "--brdcfgdir", "board", "--boot2file", "ff"}, "ff: cannot read: not a regular file",
         "[Error] Copy boot2/bootloader failed"},
        {{"--imgfile", "app.bin", "--brdcfgdir", "board", "--boot2file", "nosuch.bin"},
         "nosuch.bin: cannot read: No such file or directory", "[Error] Copy boot2/bootloader failed"},
        {{"--checkpartition", "ff"}, "ff: not a regular file", "[Error] Not a whole_flash_data.bin file"},
        {{"--checkpartition", "nosuch.bin"}, "nosuch.bin: cannot read: No such file or directory",
         "[Error] Not a whole_flash_data.bin file"},
        {{"--verify", "app.bin", "--trust_publickey", "nosuch.pem"},
         "[Error] nosuch.pem: cannot read: No such file or directory", ""},
        {{"--info", "app.bin", "--trust_publickey", "keys/nosuch"},
         "[Error] keys/nosuch: cannot read: No such file or directory", ""},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> args = with({"--chipname", "qm510"}, c.args);
        SCOPED_TRACE(shown(args));
        TempDir dir;
        copy_example(dir.path());
        ASSERT_EQ(::mkfifo((dir / "ff").c_str(), 0600), 0);
        const RunResult r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::vector<std::string> lines = strip_stamps(r.out + r.err);
        const auto cause = std::find(lines.begin(), lines.end(), c.cause);
        EXPECT_NE(cause, lines.end()) << r.out << r.err;
        if (!c.known.empty()) EXPECT_NE(std::find(cause, lines.end(), c.known), lines.end()) << r.out << r.err;
    }
}

// A PIN under a percent-encoded attribute name is as hidden as any other:
// in the log, the report, the error and the --info document.
TEST(Door, APinUnderAnEncodedNameIsNeverShown) {
    const std::string pin = "73914682";
    const std::string uri = "pkcs11:token=release;object=fw?module-path=/nonexistent/module.so&pin%2Dvalue=" + pin;
    TempDir dir;
    copy_example(dir.path());
    const RunResult build = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--privatekey", uri, "--report",
                                        "r.json"},
                                       dir.path());
    EXPECT_EQ(build.status, 1) << build.out << build.err;
    EXPECT_NE((build.out + build.err).find("pin%2Dvalue=..."), std::string::npos) << build.out << build.err;
    EXPECT_EQ((build.out + build.err).find(pin), std::string::npos) << build.out << build.err;
    ASSERT_TRUE(fs::exists(dir / "r.json"));
    EXPECT_EQ(read_text(dir / "r.json").find(pin), std::string::npos);
    const RunResult info = run_qmpost({"--info", uri, "--format", "json"}, dir.path());
    EXPECT_EQ(info.status, 1) << info.out << info.err;
    EXPECT_EQ((info.out + info.err).find(pin), std::string::npos) << info.out << info.err;
}

// Temporary files left by a run that was killed (SIGKILL leaves them, efuse
// maps with keys among them) are removed by the next run that writes there,
// once their process is gone; those of a live process are left alone.
TEST(Door, TemporaryFilesOfAKilledRunAreRemovedByTheNextRun) {
    TempDir dir;
    copy_example(dir.path());
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string stale = ".efusedata_raw.bin.tmp" + std::to_string(gone) + "-123456";
    const std::string live = ".efusedata_raw.bin.tmp" + std::to_string(getpid()) + "-123456";
    write_text(dir / stale, "keys of a killed run");
    write_text(dir / live, "a run still going");
    const RunResult r = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--ermsb", "true"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir / stale));
    EXPECT_TRUE(fs::exists(dir / live));
}

// Secret sources are read only from regular files, under a cap that fits a
// key: a FIFO would hang the run, /dev/zero would grow without end.
TEST(Door, SecretSourcesAreRegularFilesOfAKeysSize) {
    TempDir dir;
    copy_example(dir.path());
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_text(dir / "big.key", std::string(64 * 1024, 'a'));
    struct Case {
        std::string source;
        std::string said;
    };
    const Case cases[] = {
        {"file:fifo", "not a regular file"},
        {"file:/dev/zero", "not a regular file"},
        {"file:big.key", "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto before = snapshot(dir.path());
        const RunResult r =
            run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--key", c.source, "--iv", kAesIv}, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

namespace {

// The files a build run leaves beside app.bin, by name.
std::map<std::string, std::string> build_outputs(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const char* f : {"app.bin", "app.bin.ota", "app.bin.hash", "app.xz", "app.xz.ota", "app.xz.hash",
                          "efusedata.bin", "efusedata_raw.bin"})
        out[f] = fs::exists(dir / f) ? read_text(dir / f) : "(none)";
    return out;
}

}  // namespace

// SIGTERM while the staged outputs are being renamed into place: the run
// commits whole (the signal waits for the last rename), never new images
// beside old xz and hash files. strace slows every rename down so that the
// signal lands inside the commit.
TEST(Door, ASignalDuringTheCommitLeavesEveryOutputNew) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const std::vector<std::string> old_run = {"--chipname", "qm510", "--imgfile", "app.bin", "--key", kAesKey,
                                              "--iv", kAesIv};
    const std::vector<std::string> new_run = {"--chipname", "qm510", "--imgfile", "app.bin", "--key",
                                              "000102030405060708090a0b0c0d0e0f", "--iv", kAesIv};
    TempDir reference;
    copy_example(reference.path());
    ASSERT_EQ(run_qmpost(new_run, reference.path()).status, 0);
    const auto all_new = build_outputs(reference.path());

    TempDir dir;
    copy_example(dir.path());
    const std::string raw = read_text(dir / "app.bin");
    ASSERT_EQ(run_qmpost(old_run, dir.path()).status, 0);
    const auto all_old = build_outputs(dir.path());
    ASSERT_NE(all_old, all_new);
    write_text(dir / "app.bin", raw);  // as linked again, for the second run

    const fs::path trace = dir / "trace.txt";
    std::vector<std::string> args = {"strace", "-f", "-qq", "-e", "trace=rename", "-e",
                                     "inject=rename:delay_exit=200000", "-o", trace.string(),
                                     qmpost_binary().string()};
    args.insert(args.end(), new_run.begin(), new_run.end());
    const pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        if (::chdir(dir.path().c_str()) != 0) _exit(127);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("strace", argv.data());
        _exit(127);
    }
    // Once the first rename is under way, SIGTERM to qmpost (the tracer's child).
    pid_t qmpost = 0;
    int status = 0;
    for (int i = 0; i < 400 && !qmpost; ++i) {
        ::usleep(10000);
        if (::waitpid(tracer, &status, WNOHANG) == tracer)
            GTEST_SKIP() << "strace ended before qmpost renamed anything (no ptrace here?): "
                         << (fs::exists(trace) ? read_text(trace) : "no trace");
        if (!fs::exists(trace) || read_text(trace).find("rename(") == std::string::npos) continue;
        std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
        children >> qmpost;
    }
    ASSERT_GT(qmpost, 0) << (fs::exists(trace) ? read_text(trace) : "no trace");
    ASSERT_EQ(::kill(qmpost, SIGTERM), 0);
    ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
    const std::string traced = read_text(trace);
    if (traced.find("DELAYED") == std::string::npos) GTEST_SKIP() << "strace could not delay the renames: " << traced;
    EXPECT_NE(traced.find("SIGTERM"), std::string::npos) << traced;
    EXPECT_EQ(build_outputs(dir.path()), all_new) << traced;
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// An original option on an original flow that does not use it (build scripts
// pass a fixed superset): one warning line, also in quiet mode, and the run
// goes on and does its work.
TEST(Door, AnOriginalOptionTheFlowDoesNotUseIsWarnedAboutAndTheRunGoesOn) {
    TempDir dir;
    copy_example(dir.path());
    const RunResult r = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--keyoffset", "0x10",
                                    "--dump_data", "false", "--quiet"},
                                   dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "[Warning] --keyoffset is not used by the image flow")) << r.out;
    EXPECT_TRUE(has_line(r.out, "[Warning] --dump_data is not used by the image flow")) << r.out;
    EXPECT_TRUE(fs::exists(dir / "app.xz.ota"));
}

// An image that is itself a file of the board directory is rewritten in place
// as every image is; only the other outputs are kept off it.
TEST(Door, AnImageInTheBoardDirectoryIsStillProcessedInPlace) {
    TempDir dir;
    copy_example(dir.path());
    const std::vector<std::string> args = {"--chipname", "qm510", "--imgfile", "board/boot2_example.bin", "--brdcfgdir",
                                           "board", "--boot2ignore", "true", "--mfgignore", "true"};
    const std::string before = read_text(dir / "board/boot2_example.bin");
    const RunResult r = run_qmpost(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(read_text(dir / "board/boot2_example.bin"), before);
    EXPECT_TRUE(fs::exists(dir / "board/boot2_example.xz.ota"));
    const auto after = snapshot(dir.path());
    const RunResult report = run_qmpost(with(args, {"--report", "board/boot2_example.bin"}), dir.path());
    EXPECT_EQ(report.status, 2) << report.out << report.err;
    EXPECT_EQ(snapshot(dir.path()), after);
}
