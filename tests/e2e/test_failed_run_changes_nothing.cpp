// A run that fails late leaves every file as it was: its outputs wait in
// temporary files and are renamed together only when every step succeeded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/test_support.h"

using namespace qmtest;

namespace {

// Every file below `dir` with its bytes (directories by name only).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_directory()) files[name + "/"] = "";
        else {
            qm::Bytes b = read_bytes(e.path());
            files[name] = std::string(b.begin(), b.end());
        }
    }
    return files;
}

// The bundled example's board and key, the image signed and encrypted.
std::vector<std::string> example_run_args(const fs::path& dir) {
    const fs::path ex = source_dir() / "examples";
    fs::copy(ex / "board", dir / "board");
    fs::copy_file(ex / "app.bin", dir / "app.bin");
    fs::copy_file(ex / "keys/test_p256_private.pem", dir / "key.pem");
    return {"--chipname", "qm510", "--brdcfgdir", "board", "--imgfile", "app.bin", "--privatekey", "key.pem",
            "--key", "2b7e151628aed2a6abf7158809cf4f3c", "--iv", "f0f1f2f3f4f5f6f7f8f9fafb00000000"};
}

}  // namespace

TEST(FailedRun, LateFailureLeavesEveryFileAsItWas) {
    TempDir dir;
    auto args = example_run_args(dir.path());
    // The xz file cannot be written where a directory stands: the last steps fail.
    fs::create_directories(dir / "app.xz");
    const auto before = snapshot(dir.path());
    RunResult r = run_qmpost(args, dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[Error] Create ota file failed"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(dir.path()), before) << "a failed run changed, added or left files";

    // The same run once the obstacle is gone succeeds, so the image was not
    // encrypted by the failed run (a second CTR pass would give it back plain).
    fs::remove(dir / "app.xz");
    RunResult ok = run_qmpost(args, dir.path());
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_TRUE(fs::exists(dir / "app.xz.ota"));
    EXPECT_TRUE(fs::exists(dir / "efusedata.bin"));
}

TEST(FailedRun, OutputLinksAreFollowedOnlyWhenTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link owned by another user";
    TempDir dir;
    fs::create_directories(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
    write_text(dir / "victim.txt", "keep me");
    write_bytes(dir / "shared/app.bin", read_bytes(source_dir() / "examples/app.bin"));
    // Another user's link where qmpost writes an output of the run.
    fs::create_symlink(dir / "victim.txt", dir / "shared/app.bin.ota");
    ASSERT_EQ(::lchown((dir / "shared/app.bin.ota").c_str(), 12345, 12345), 0);
    RunResult r = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin"}, dir / "shared");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE((r.out + r.err).find("belongs to another user (uid 12345)"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(read_text(dir / "victim.txt"), "keep me");

    // The user's own link is followed, as before.
    fs::remove(dir / "shared/app.bin.ota");
    fs::create_symlink(dir / "victim.txt", dir / "shared/app.bin.ota");
    RunResult own = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin"}, dir / "shared");
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_NE(read_text(dir / "victim.txt"), "keep me");
}

TEST(FailedRun, EncryptingTwiceIsRefusedAndKeepsTheFirstRunsOutputs) {
    TempDir dir;
    auto args = example_run_args(dir.path());
    RunResult first = run_qmpost(args, dir.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const auto after_first = snapshot(dir.path());
    RunResult second = run_qmpost(args, dir.path());
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_NE(second.out.find("is already encrypted (its boot header records AES type 1): give the image as linked"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(snapshot(dir.path()), after_first);

    // Without --key the run would refresh the header over the ciphertext and
    // write efuse files without the key and key hash: refused the same way,
    // signing or not, and the outputs of the first run are kept.
    const std::vector<std::string> unkeyed[] = {
        {"--chipname", "qm510", "--brdcfgdir", "board", "--imgfile", "app.bin"},
        {"--chipname", "qm510", "--brdcfgdir", "board", "--imgfile", "app.bin", "--privatekey", "key.pem"},
        {"--chipname", "qm510", "--brdcfgdir", "board", "--imgfile", "app.bin", "--privatekey", "key.pem", "--mkflash",
         "flash.bin"},
    };
    for (const auto& again : unkeyed) {
        SCOPED_TRACE(again.back());
        RunResult r = run_qmpost(again, dir.path());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("[Error] app.bin is already encrypted (its boot header records AES type 1): give the image "
                             "as linked"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(snapshot(dir.path()), after_first);
    }
}

// Build scripts may run the same step twice: an image that is processed but
// not encrypted is processed again, to the same bytes in every output.
TEST(FailedRun, ProcessingAnUnencryptedOutputAgainGivesTheSameFiles) {
    TempDir dir;
    auto args = example_run_args(dir.path());
    args.resize(args.size() - 4);  // signed, not encrypted
    RunResult first = run_qmpost(args, dir.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const auto after_first = snapshot(dir.path());
    RunResult second = run_qmpost(args, dir.path());
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(snapshot(dir.path()), after_first);
}

// A key hash placed in a slot the run also revokes cannot boot: refused
// before anything is written.
TEST(FailedRun, KeyHashInARevokedSlotIsRefused) {
    TempDir dir;
    fs::copy_file(source_dir() / "examples/app.bin", dir / "app.bin");
    fs::copy_file(source_dir() / "examples/keys/test_p256_private.pem", dir / "key.pem");
    const auto before = snapshot(dir.path());
    const std::vector<std::string> base = {"--chipname", "qm530", "--imgfile", "app.bin", "--privatekey", "key.pem"};
    struct Case {
        std::vector<std::string> extra;
        const char* names;
    };
    const Case cases[] = {
        {{"--pkhash_slot", "1", "--pkhash_slot_revoke", "1"}, "slot 1 (--pkhash_slot 1), which --pkhash_slot_revoke 1"},
        {{"--pkhash_slot_revoke", "2,0"}, "slot 0 (the default slot, --pkhash_slot not given), which --pkhash_slot_revoke 2,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(std::string("[Error] The public key hash would be placed in ") + c.names), std::string::npos)
            << r.out;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    // Another slot revoked: the run goes on and the bit is set.
    std::vector<std::string> other = base;
    other.insert(other.end(), {"--pkhash_slot", "1", "--pkhash_slot_revoke", "0"});
    RunResult ok = run_qmpost(other, dir.path());
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(read_bytes(dir / "efusedata_raw.bin").at(111), 0x10);
}

// With --appkeys true the boot loader's efuse fields stay empty: a boot2 copy
// encrypted with --key could not be decrypted by the boot ROM, so the board
// run is refused; without boot2, or without encryption, it goes on.
TEST(FailedRun, EncryptedBoot2UnderAppKeysIsRefused) {
    TempDir dir;
    auto args = example_run_args(dir.path());
    args.insert(args.end(), {"--appkeys", "true"});
    const auto before = snapshot(dir.path());
    RunResult r = run_qmpost(args, dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("[Error] --appkeys true keeps the boot loader's key out of the efuse, so the boot2 copy of "
                         "board/boot2_example.bin encrypted with --key could not be decrypted by the boot ROM"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(snapshot(dir.path()), before);

    std::vector<std::string> no_boot2 = args;
    no_boot2.insert(no_boot2.end(), {"--boot2ignore", "true"});
    RunResult ok = run_qmpost(no_boot2, dir.path());
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_FALSE(fs::exists(dir / "boot2_example.bin"));

    TempDir signed_only;
    auto plain = example_run_args(signed_only.path());
    plain.resize(plain.size() - 4);
    plain.insert(plain.end(), {"--appkeys", "true"});
    RunResult signed_run = run_qmpost(plain, signed_only.path());
    EXPECT_EQ(signed_run.status, 0) << signed_run.out;
    EXPECT_TRUE(fs::exists(signed_only / "boot2_example.bin"));
}
