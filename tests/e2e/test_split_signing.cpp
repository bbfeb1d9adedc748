// Split signing through the command line, signed and encrypted: the digest
// of step 1 is the hash a run with the private key signs, and a signature
// made over it elsewhere gives, in step 3, the very bytes and efuse files of
// that run. The signer elsewhere is a model of RFC 6979 written from the RFC
// (checked here against its published vectors) and OpenSSL.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "e2e/image_run.h"
#include "support/image_fixtures.h"
#include "support/rfc6979_model.h"
#include "support/test_support.h"

using namespace imgtest;
using qmtest::run_qmpost;
namespace fs = std::filesystem;

namespace {

using e2e::kIv;
using e2e::kKey;
using e2e::kLater;

const std::string kXtsKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Every file of `dir` but those named in `except`, by name.
std::map<std::string, Bytes> files_of(const fs::path& dir, const std::vector<std::string>& except) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(except.begin(), except.end(), name) == except.end()) out[name] = qmtest::read_bytes(e.path());
    }
    return out;
}

}  // namespace

// RFC 6979 appendix A.2.5 (P-256) and A.2.6 (P-384), message "sample".
TEST(SplitSigning, TheSignerModelGivesThePublishedSignatures) {
    struct Vector {
        const char* group;
        std::string d, point;
        bool sha384;
        std::string rs;
    };
    const Vector vectors[] = {
        {"prime256v1", "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
         "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
         "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299",
         false,
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"secp384r1", "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
         "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13"
         "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720",
         true,
         "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46"
         "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.group);
        auto key = key_from_scalar(v.group, qm::bytes_from_hex(v.d), qm::bytes_from_hex("04" + std::string(v.point)));
        ASSERT_TRUE(key);
        const Bytes message = text_bytes("sample");
        EXPECT_EQ(qmtest::rfc6979::sign_digest(key.get(), v.sha384 ? sha384(message) : sha256(message)),
                  qm::bytes_from_hex(v.rs));
    }
}

TEST(SplitSigning, SignedAndEncryptedGivesTheOneStepBytes) {
    struct Mode {
        std::string name;
        std::string chip;
        const TestKey* key;
        bool secp;
        std::vector<std::string> aes;
        size_t key_at;  // public key block
    };
    const std::vector<Mode> modes = {
        {"signed", "qm510", &p256(), false, {}, 256},
        {"signed, AES-128-CTR", "qm510", &p256(), false, {"--key", kKey, "--iv", kIv}, 256},
        {"P-384, AES-128-CTR", "qm520", &p384(), true, {"--key", kKey, "--iv", kIv}, 272},
        {"P-384, AES-128-XTS", "qm530", &p384(), true, {"--key", kXtsKey, "--iv", kIv, "--xtsmode", "1"}, 272},
    };
    const Bytes in = flash_image(kLater, 0x1000, 3000);  // padded to whole AES blocks on the way
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        const std::string secp = m.secp ? "true" : "false";
        const size_t l = m.key->xy.size() / 2;
        const size_t sig_at = m.key_at + 2 * l + 4 + 4, iv_at = sig_at + 2 * l + 4;
        auto with_aes = [&](std::vector<std::string> args) {
            args.insert(args.end(), {"--chipname", m.chip, "--imgfile", "app.bin", "--secp384r1", secp});
            args.insert(args.end(), m.aes.begin(), m.aes.end());
            return args;
        };

        // The one-step run with the private key.
        qmtest::TempDir one;
        qmtest::write_bytes(one / "app.bin", in);
        qmtest::write_text(one / "key.pem", m.key->private_pem);
        auto r = run_qmpost(with_aes({"--privatekey", "key.pem"}), one.path());
        ASSERT_EQ(r.status, 0) << r.out;
        const Bytes one_step = qmtest::read_bytes(one / "app.bin");
        // What it signed, from its output: the IV block (encrypted) and the data.
        Bytes hashed = m.aes.empty() ? Bytes() : slice(one_step, iv_at, iv_at + 20);
        hashed = cat(hashed, slice(one_step, 0x1000, one_step.size()));

        // Step 1: the digest, with the same AES options; nothing else written.
        qmtest::TempDir split;
        qmtest::write_bytes(split / "app.bin", in);
        qmtest::write_text(split / "pub.pem", m.key->public_pem);
        auto d = run_qmpost(with_aes({"--publickey", "pub.pem", "--digest_out", "app.digest"}), split.path());
        ASSERT_EQ(d.status, 0) << d.out;
        EXPECT_EQ(qmtest::read_bytes(split / "app.bin"), in);
        EXPECT_FALSE(fs::exists(split / "efusedata.bin"));
        const Bytes digest = qmtest::read_bytes(split / "app.digest");
        EXPECT_EQ(digest, m.secp ? sha384(hashed) : sha256(hashed));

        // Step 2, elsewhere: deterministic, so the very signature of the one-step run.
        const Bytes signature = qmtest::rfc6979::sign_digest(m.key->pkey.get(), digest);
        EXPECT_EQ(signature, slice(one_step, sig_at, sig_at + 2 * l));

        // Step 3: the same AES options; the image and every file as the one-step run left them.
        auto s = run_qmpost(
            with_aes({"--imgfile_sign", base64(signature), "--publickey_sign",
                      base64(qmtest::read_bytes(split / "app.digest.pubkey")), "--publickey_hash_sign",
                      base64(qmtest::read_bytes(split / "app.digest.pkhash"))}),
            split.path());
        ASSERT_EQ(s.status, 0) << s.out;
        const Bytes two_step = qmtest::read_bytes(split / "app.bin");
        EXPECT_TRUE(verify(*m.key, hashed, slice(two_step, sig_at, sig_at + 2 * l), m.secp));
        const auto expected = files_of(one.path(), {"key.pem"});
        const auto made = files_of(split.path(), {"pub.pem", "app.digest", "app.digest.pubkey", "app.digest.pkhash"});
        ASSERT_EQ(made.size(), expected.size());
        for (const auto& [name, bytes] : expected) {
            ASSERT_TRUE(made.count(name)) << name;
            EXPECT_TRUE(made.at(name) == bytes) << name << " differs from the one-step run";
        }
    }
}

// A signature over the digest of other AES options is refused in step 3, and
// a signature from OpenSSL's own (random) nonce is as good as a deterministic one.
TEST(SplitSigning, TheSignatureStepChecksTheEncryptedImage) {
    const Bytes in = flash_image(kLater, 0x1000, 1024);
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "app.bin", in);
    qmtest::write_text(dir / "pub.pem", p256().public_pem);
    const std::vector<std::string> base = {"--chipname", "qm510", "--imgfile", "app.bin"};
    auto args = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), base.begin(), base.end());
        return extra;
    };
    ASSERT_EQ(run_qmpost(args({"--publickey", "pub.pem", "--digest_out", "app.digest", "--key", kKey, "--iv", kIv}),
                         dir.path())
                  .status,
              0);
    const Bytes der = openssl_sign_digest(p256(), qmtest::read_bytes(dir / "app.digest"), true);
    const std::vector<std::string> sign = {"--imgfile_sign", base64(der), "--publickey_sign", base64(p256().xy),
                                           "--publickey_hash_sign", base64(sha256(p256().xy))};
    const std::string other_iv = "0102030405060708090a0bff00000000";
    for (const auto& aes : std::vector<std::vector<std::string>>{{}, {"--key", kKey, "--iv", other_iv}}) {
        auto extra = sign;
        extra.insert(extra.end(), aes.begin(), aes.end());
        auto r = run_qmpost(args(extra), dir.path());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("the external signature does not verify"), std::string::npos) << r.out;
        EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
        EXPECT_FALSE(fs::exists(dir / "efusedata.bin"));
    }
    auto extra = sign;
    extra.insert(extra.end(), {"--key", kKey, "--iv", kIv});
    auto r = run_qmpost(args(extra), dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    // The image, decrypted by OpenSSL, is the input; the signature covers IV block and ciphertext.
    const Bytes out = qmtest::read_bytes(dir / "app.bin");
    EXPECT_EQ(aes_ctr_decrypt(qm::bytes_from_hex(kKey), qm::bytes_from_hex(kIv), slice(out, 0x1000, out.size())),
              slice(in, 0x1000, in.size()));
    EXPECT_TRUE(verify(p256(), cat(slice(out, 396, 416), slice(out, 0x1000, out.size())), slice(out, 328, 392), false));
}

// With a board directory both steps place the RF parameters, so the digest is
// of the bytes that ship; a board run that would also sign boot2 and mfg
// copies is refused in step 1, naming the token path.
TEST(SplitSigning, BoardRunSignsTheBytesThatShip) {
    const fs::path example = qmtest::source_dir() / "examples";
    auto prepare = [&](const qmtest::TempDir& dir) {
        fs::copy(example / "board", dir / "board");
        fs::copy_file(example / "app.bin", dir / "app.bin");
        fs::copy_file(example / "keys/test_p256_private.pem", dir / "key.pem");
    };
    const std::vector<std::string> run = {"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board",
                                          "--key", kKey, "--iv", kIv};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), run.begin(), run.end());
        return extra;
    };

    qmtest::TempDir refused;
    prepare(refused);
    const Bytes app = qmtest::read_bytes(refused / "app.bin");
    auto r = run_qmpost(with({"--privatekey", "key.pem", "--digest_out", "app.digest"}), refused.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--digest_out: this board run signs the boot2 copy of"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--privatekey 'pkcs11:token=...;object=...'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(refused / "app.digest"));
    EXPECT_EQ(qmtest::read_bytes(refused / "app.bin"), app);

    // Without the copies: the split result is the one-step result.
    const std::vector<std::string> app_only = {"--boot2ignore", "true", "--mfgignore", "true"};
    qmtest::TempDir one, split;
    prepare(one);
    prepare(split);
    auto one_args = with({"--privatekey", "key.pem"});
    one_args.insert(one_args.end(), app_only.begin(), app_only.end());
    ASSERT_EQ(run_qmpost(one_args, one.path()).status, 0);
    auto digest_args = with({"--privatekey", "key.pem", "--digest_out", "app.digest"});
    digest_args.insert(digest_args.end(), app_only.begin(), app_only.end());
    auto d = run_qmpost(digest_args, split.path());
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(qmtest::read_bytes(split / "app.bin"), app) << "step 1 writes no image";
    EXPECT_FALSE(fs::exists(split / "partition.bin"));

    auto key = qmtest::read_text(split / "key.pem");
    BIO* bio = BIO_new_mem_buf(key.data(), int(key.size()));
    std::shared_ptr<EVP_PKEY> pkey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    ASSERT_TRUE(pkey);
    const Bytes signature = qmtest::rfc6979::sign_digest(pkey.get(), qmtest::read_bytes(split / "app.digest"));
    auto sign_args = with({"--imgfile_sign", base64(signature), "--publickey_sign",
                           base64(qmtest::read_bytes(split / "app.digest.pubkey")), "--publickey_hash_sign",
                           base64(qmtest::read_bytes(split / "app.digest.pkhash"))});
    sign_args.insert(sign_args.end(), app_only.begin(), app_only.end());
    auto s = run_qmpost(sign_args, split.path());
    ASSERT_EQ(s.status, 0) << s.out;
    const auto expected = files_of(one.path(), {"key.pem", "board"});
    const auto made = files_of(split.path(), {"key.pem", "board", "app.digest", "app.digest.pubkey", "app.digest.pkhash"});
    ASSERT_EQ(made.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        ASSERT_TRUE(made.count(name)) << name;
        EXPECT_TRUE(made.at(name) == bytes) << name << " differs from the one-step run";
    }
}
