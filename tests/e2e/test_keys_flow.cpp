// Keys through the qmpost command line: the same outputs on every run,
// secrets from the environment and files, encrypted keys, and split signing
// round-tripped through a signer outside qmpost. Signatures are checked with
// OpenSSL.
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

#include "e2e/image_run.h"
#include "support/image_fixtures.h"
#include "support/softhsm_token.h"
#include "support/test_support.h"

using namespace imgtest;
using qmtest::run_qmpost;
namespace fs = std::filesystem;

namespace {

using e2e::kIv;
using e2e::kKey;
using e2e::kLater;

// Signature and key source of the first image in the run report `report`
// (written in `dir`); the report holds no secret of the run.
std::pair<std::string, std::string> signature_in_report(const fs::path& dir, const std::vector<std::string>& secrets) {
    // The secrets are searched in the raw report text before it is parsed, so a secret anywhere in
    // the file fails the test, not only in the two fields returned.
    const std::string text = qmtest::read_text(dir / "report.json");
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << "secret in the report";
    const auto report = nlohmann::json::parse(text);
    // With no image in the report the pair is two empty strings, so the caller's comparison fails
    // on the value instead of indexing an empty array.
    if (report["images"].empty()) return {};
    return {report["images"][0]["signature"], report["images"][0]["key_source"]};
}

// Every file under `dir`, by path relative to it.
std::map<std::string, Bytes> all_files(const fs::path& dir) {
    // Keyed by the path relative to `dir`, so the outputs of two runs in different directories
    // compare entry by entry; directories themselves are skipped.
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = qmtest::read_bytes(e.path());
    return files;
}

// Runs the bundled example script with QMPOST set to the built binary and the output directory as
// its argument; standard error is merged into `log`. Returns the script's exit code, or -1 when
// popen cannot start the shell.
int run_example(const fs::path& out, std::string& log) {
    std::string cmd = "QMPOST='" + qmtest::qmpost_binary().string() + "' sh '" +
                      (qmtest::source_dir() / "examples/run_example.sh").string() + "' '" + out.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) log.append(buf, n);
    return WEXITSTATUS(pclose(p));
}

// The signature block of a later-family image signed with `key` (no hash tail).
Bytes signature_of(ByteView out, const TestKey& key) {
    // `xy` holds X || Y, so `l` is one coordinate: 32 for P-256, 48 for P-384. The signature (2l
    // bytes) follows the 256-byte header, the 2l-byte public key and 8 more bytes; for P-256 that
    // is bytes 328..392.
    size_t l = key.xy.size() / 2;
    return slice(out, 256 + 2 * l + 8, 256 + 4 * l + 8);
}

}  // namespace

// Two runs into separate directories must give the same set of file names and identical bytes in
// each file, and at least ten files with the named ones among them.
TEST(KeysFlow, BundledExampleGivesTheSameFilesOnEveryRun) {
    qmtest::TempDir dir;
    std::string log_a, log_b;
    ASSERT_EQ(run_example(dir / "a", log_a), 0) << log_a;
    ASSERT_EQ(run_example(dir / "b", log_b), 0) << log_b;
    auto a = all_files(dir / "a"), b = all_files(dir / "b");
    ASSERT_GE(a.size(), 10u);
    for (const char* f : {"app.bin", "app.bin.ota", "app.bin.hash", "app.xz", "efusedata.bin", "efusedata_raw.bin"})
        EXPECT_TRUE(a.count(f)) << f;
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) EXPECT_TRUE(b.count(name) && b[name] == bytes) << name << " differs";
}

TEST(KeysFlow, SecretsFromTheEnvironmentAndFilesActAsTheValue) {
    Bytes in = flash_image(kLater, 0x1000, 500);
    // Each call writes the unsigned input afresh, so every run starts from the same image; `extra`
    // and `env` are the only things that differ between runs.
    auto run_in = [&](const qmtest::TempDir& dir, std::vector<std::string> extra, std::vector<std::string> env = {}) {
        qmtest::write_bytes(dir / "app.bin", in);
        std::vector<std::string> args = {"--chipname", "qm510", "--imgfile", "app.bin", "--iv", kIv};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_qmpost(args, dir.path(), "", env);
    };
    qmtest::TempDir literal;
    // Both secrets given literally on the command line, as the baseline the sourced runs are
    // compared with.
    auto r = run_in(literal, {"--key", kKey, "--privatekey_str", pem_body(p256().private_pem), "--report", "report.json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The whole AES key and the first 40 characters of the PEM body; the report must hold neither.
    const std::vector<std::string> secrets = {kKey, pem_body(p256().private_pem).substr(0, 40)};
    EXPECT_EQ(signature_in_report(literal.path(), secrets),
              std::make_pair(std::string("ECDSA P-256 / SHA-256"), std::string("--privatekey_str")));

    qmtest::TempDir sourced;
    qmtest::write_text(sourced / "key.b64", pem_body(p256().private_pem) + "\n");
    auto s = run_in(sourced, {"--key", "env:QM_AES_KEY", "--privatekey_str", "file:key.b64", "--report", "report.json"},
                    {"QM_AES_KEY=" + kKey});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    // For a sourced value the report's key source names the source spelling, never the value read
    // from it.
    EXPECT_EQ(signature_in_report(sourced.path(), secrets).second, "--privatekey_str file:key.b64");
    qmtest::TempDir from_env;
    auto e = run_in(from_env, {"--key", kKey, "--privatekey_str", "env:QM_SIGN_KEY", "--report", "report.json"},
                    {"QM_SIGN_KEY=" + pem_body(p256().private_pem)});
    ASSERT_EQ(e.status, 0) << e.out << e.err;
    // The env: spelling of the signing key is likewise recorded as the option and the variable
    // name.
    EXPECT_EQ(signature_in_report(from_env.path(), secrets).second, "--privatekey_str env:QM_SIGN_KEY");
    // Same image and efuse data whether the values came literally or from a file and the
    // environment: the source changes nothing in the output.
    EXPECT_EQ(qmtest::read_bytes(sourced / "app.bin"), qmtest::read_bytes(literal / "app.bin"));
    EXPECT_EQ(qmtest::read_bytes(sourced / "efusedata.bin"), qmtest::read_bytes(literal / "efusedata.bin"));
    // Signed over the IV block and the encrypted data.
    Bytes out = qmtest::read_bytes(sourced / "app.bin");
    // The signed message is bytes 396..416 followed by everything from 0x1000 to the end; the
    // final false matches the other P-256 checks in this file, where the P-384 ones pass true.
    EXPECT_TRUE(verify(p256(), cat(slice(out, 396, 416), slice(out, 0x1000, out.size())), signature_of(out, p256()),
                       false));

    // Sources that give nothing: an "[Error]" line naming the option and the
    // source, never a secret; nothing written.
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    // Each case names a source that yields no usable value; the expected text is the start of the
    // "[Error]" line.
    const std::vector<Case> cases = {
        {{"--key", "env:QM_UNSET_KEY"}, "--key: the environment variable \"QM_UNSET_KEY\" (env:) is not set"},
        {{"--key", "env:QM_EMPTY"}, "--key: the environment variable \"QM_EMPTY\" (env:) is empty"},
        {{"--key", kKey, "--privatekey_str", "file:missing.b64"}, "--privatekey_str: cannot read the file \"missing.b64\""},
        {{"--key", "file:key.hex"}, "AES key (--key) is not hex text"},
        {{"--key", kKey, "--privatekey", "k.pem", "--passphrase", "env:QM_UNSET_PASS"},
         "--passphrase: the environment variable \"QM_UNSET_PASS\" (env:) is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        qmtest::TempDir dir;
        // key.hex is the real key with its first two digits replaced by "zz": readable, but not
        // hex. Checking for `kKey.substr(2)` then shows that even the part it shares with the real
        // key is never echoed.
        qmtest::write_text(dir / "key.hex", "zz" + kKey.substr(2) + "\n");
        qmtest::write_text(dir / "k.pem", p256().private_pem);
        // QM_EMPTY exists but is empty, so the "is empty" case differs from the unset variables of
        // the other cases.
        auto e = run_in(dir, c.extra, {"QM_EMPTY="});
        EXPECT_EQ(e.status, 1) << e.out << e.err;
        EXPECT_NE(e.out.find("[Error] " + c.message), std::string::npos) << e.out;
        EXPECT_EQ(e.out.find(kKey.substr(2)), std::string::npos) << "the key text is never shown";
        // An unchanged input and no efusedata.bin show the failure came before anything was
        // written.
        EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
        EXPECT_FALSE(fs::exists(dir / "efusedata.bin"));
    }
}

TEST(KeysFlow, PincodeFromTheEnvironment) {
    qmtest::TempDir dir;
    // The efuse data is a synthetic pattern; only the pincode step is under test here.
    qmtest::write_bytes(dir / "efusedata.bin", pattern(128, 4));
    auto r = run_qmpost({"--chipname", "qm510", "--edatafile_in", "efusedata.bin", "--add_pincode", "true", "--pincode",
                         "env:QM_PIN"},
                        dir.path(), "", {"QM_PIN=12345678"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "efusedata_pincode.bin"));
    // The PIN taken from the environment must not appear in standard output.
    EXPECT_EQ(r.out.find("12345678"), std::string::npos);
    // The exact warning line: the efuse file without the pincode stays next to the protected one.
    EXPECT_TRUE(qmtest::has_line(r.out, "[Warning] efusedata.bin is still beside efusedata_pincode.bin: it opens "
                                        "without the pincode; move it off the build machine's shared places or "
                                        "delete it to keep the pincode protection"))
        << r.out;
}

TEST(KeysFlow, EncryptedKeyOpensWithItsPassphrase) {
    Bytes in = flash_image(kLater, 0x1000, 100);
    struct Case {
        std::vector<std::string> extra;
        int status;
        std::string message;
    };
    // The file and env sources open the key; a wrong literal passphrase and a missing one both end
    // the run with status 1 and leave the image untouched.
    const std::vector<Case> cases = {
        {{"--passphrase", "file:pass.txt"}, 0, ""},
        {{"--passphrase", "env:QM_PASS"}, 0, ""},
        {{"--passphrase", "wrong"}, 1, "[Error] enc.pem: the passphrase does not open this encrypted private key"},
        {{}, 1, "[Error] enc.pem: the private key is encrypted; give its passphrase with --passphrase env:NAME or "
                "--passphrase file:PATH (no terminal to ask on)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        qmtest::TempDir dir;
        qmtest::write_bytes(dir / "app.bin", in);
        qmtest::write_text(dir / "enc.pem", encrypted_pem(p384(), "s3cret phrase"));
        // The file's trailing newline is not part of the passphrase, since this case succeeds with
        // the phrase written without it.
        qmtest::write_text(dir / "pass.txt", "s3cret phrase\n");
        std::vector<std::string> args = {"--chipname", "qm510", "--imgfile", "app.bin", "--privatekey", "enc.pem",
                                         "--secp384r1", "true"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // QM_PASS is set in every case, but only the env: case refers to it.
        auto r = run_qmpost(args, dir.path(), "", {"QM_PASS=s3cret phrase"});
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
        Bytes out = qmtest::read_bytes(dir / "app.bin");
        if (c.status == 0) {
            // For P-384 the header is 272 bytes and the key 96, so the signature sits at 376..472,
            // checked with the final true used for P-384.
            EXPECT_TRUE(verify(p384(), slice(out, 0x1000, out.size()), slice(out, 272 + 96 + 8, 272 + 192 + 8), true));
        } else {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
            EXPECT_EQ(out, in);
        }
    }
}

TEST(KeysFlow, SplitSigningRoundTrip) {
    struct Case {
        std::string chip;
        const TestKey* key;
        bool secp;
        size_t key_at;  // public key block behind the header (and the hash tail)
    };
    // The P-256 case uses qm510 with its key block at 256; the P-384 case uses qm520, whose key
    // block starts at 272.
    for (const auto& c : {Case{"qm510", &p256(), false, 256}, Case{"qm520", &p384(), true, 272}}) {
        SCOPED_TRACE(c.chip);
        qmtest::TempDir dir;
        Bytes in = flash_image(kLater, 0x1000, 704);
        qmtest::write_bytes(dir / "app.bin", in);
        qmtest::write_text(dir / "pub.pem", c.key->public_pem);
        const std::string secp = c.secp ? "true" : "false";
        // Step 1: the digest and the public key, no image written.
        auto d = run_qmpost({"--chipname", c.chip, "--imgfile", "app.bin", "--publickey", "pub.pem", "--secp384r1", secp,
                             "--digest_out", "app.digest"},
                            dir.path());
        // The digest step writes only the digest and its two companion files: the image is
        // unchanged and no efuse data appears.
        ASSERT_EQ(d.status, 0) << d.out << d.err;
        EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
        EXPECT_FALSE(fs::exists(dir / "efusedata.bin"));
        Bytes digest = qmtest::read_bytes(dir / "app.digest");
        Bytes data = slice(in, 0x1000, in.size());
        // The digest is the hash of the data from 0x1000 to the end, SHA-384 on the P-384 curve
        // and SHA-256 otherwise.
        EXPECT_EQ(digest, c.secp ? sha384(data) : sha256(data));
        // The .pubkey companion is the raw X || Y, and .pkhash its hash with the same algorithm.
        EXPECT_EQ(qmtest::read_bytes(dir / "app.digest.pubkey"), c.key->xy);
        EXPECT_EQ(qmtest::read_bytes(dir / "app.digest.pkhash"), c.secp ? sha384(c.key->xy) : sha256(c.key->xy));

        // The signer elsewhere: DER out, as `openssl pkeyutl -sign` writes it.
        Bytes der = openssl_sign_digest(*c.key, digest, true);
        // Step 2: the external-signature path puts it in after checking it.
        auto s = run_qmpost({"--chipname", c.chip, "--imgfile", "app.bin", "--secp384r1", secp, "--imgfile_sign",
                             base64(der), "--publickey_sign", base64(qmtest::read_bytes(dir / "app.digest.pubkey")),
                             "--publickey_hash_sign", base64(qmtest::read_bytes(dir / "app.digest.pkhash")),
                             "--report", "report.json"},
                            dir.path());
        ASSERT_EQ(s.status, 0) << s.out << s.err;
        EXPECT_EQ(signature_in_report(dir.path(), {}),
                  std::make_pair(std::string(c.secp ? "ECDSA P-384 / SHA-384" : "ECDSA P-256 / SHA-256"),
                                 std::string("external signature (--imgfile_sign)")));
        Bytes out = qmtest::read_bytes(dir / "app.bin");
        const size_t l = c.key->xy.size() / 2;
        // For qm520 (l = 48) the key fills 272..368 and the signature 376..472, the same layout
        // the other P-384 checks here use.
        EXPECT_EQ(slice(out, c.key_at, c.key_at + 2 * l), c.key->xy);
        EXPECT_TRUE(verify(*c.key, slice(out, 0x1000, out.size()), slice(out, c.key_at + 2 * l + 8, c.key_at + 4 * l + 8),
                           c.secp));

        // A signature of another image is refused and nothing is written.
        qmtest::write_bytes(dir / "app.bin", in);
        // Flipping the low bit of the first digest byte gives a valid signature by the right key
        // over a different digest, which must be refused with status 1 and the image left as
        // written.
        Bytes wrong = digest;
        wrong[0] ^= 1;
        auto w = run_qmpost({"--chipname", c.chip, "--imgfile", "app.bin", "--secp384r1", secp, "--imgfile_sign",
                             base64(openssl_sign_digest(*c.key, wrong, true)), "--publickey_sign", base64(c.key->xy),
                             "--publickey_hash_sign", base64(qmtest::read_bytes(dir / "app.digest.pkhash"))},
                            dir.path());
        EXPECT_EQ(w.status, 1) << w.out;
        EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
    }
}

TEST(KeysFlow, KeysOfOtherCurvesOrModesEndTheRun) {
    Bytes in = flash_image(kLater, 0x1000, 64);
    // A P-521 key is made on the spot; the tests refuse it by its curve.
    TestKey p521 = make_key("P-521");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // P-521 is refused by its curve; a P-256 private key with --secp384r1 true is refused even
    // when a P-384 public key is also given, and the message names the private key file.
    const std::vector<Case> cases = {
        {{"--privatekey", "p521.pem"}, "[Error] p521.pem: the key is on curve secp521r1; only P-256 (prime256v1) and "
                                       "P-384 (secp384r1) keys are accepted"},
        {{"--privatekey", "p256.pem", "--secp384r1", "true"},
         "[Error] p256.pem: the key is P-256, but qm510 signs with P-384 (--secp384r1 true)"},
        {{"--privatekey", "p256.pem", "--publickey", "p384.pub", "--secp384r1", "true"},
         "[Error] p256.pem: the key is P-256, but qm510 signs with P-384 (--secp384r1 true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        qmtest::TempDir dir;
        qmtest::write_bytes(dir / "app.bin", in);
        qmtest::write_text(dir / "p521.pem", p521.private_pem);
        qmtest::write_text(dir / "p256.pem", p256().private_pem);
        qmtest::write_text(dir / "p384.pub", p384().public_pem);
        std::vector<std::string> args = {"--chipname", "qm510", "--imgfile", "app.bin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
        EXPECT_FALSE(fs::exists(dir / "efusedata.bin"));
        // No case asks for a digest file, so d.bin must not appear either.
        EXPECT_FALSE(fs::exists(dir / "d.bin"));
    }
    // The digest without a key to check it by is a missing companion: a usage error.
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "app.bin", in);
    // Without --publickey or --publickey_str, --digest_out is a usage error: status 2 with the
    // message on standard error, unlike the run failures above with status 1 on standard output.
    auto r = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--digest_out", "d.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qmpost: error: --digest_out needs the public key the signature will be checked with "
                         "(--publickey or --publickey_str)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "d.bin"));
}

TEST(KeysFlow, TokenKeySignsThroughTheCommandLine) {
    // The test is skipped, not failed, when SoftHSM cannot be used here.
    if (const std::string why = qmtest::SoftHsmToken::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qmtest::SoftHsmToken token("cli");
    ASSERT_TRUE(token.ok());
    // The P-384 test key is imported into the token as object "signing" with id 0a, so the token
    // URI names it.
    ASSERT_TRUE(token.import(p384().pkey.get(), "signing", "0a"));
    qmtest::TempDir dir;
    Bytes in = flash_image(kLater, 0x1000, 256);
    qmtest::write_bytes(dir / "app.bin", in);
    const std::vector<std::string> args = {"--chipname", "qm530", "--imgfile", "app.bin", "--secp384r1", "true",
                                           "--privatekey", token.uri("signing"), "--passphrase", "env:QM_TOKEN_PIN"};
    // A wrong PIN first: nothing written.
    auto w = run_qmpost(args, dir.path(), "", {token.env(), "QM_TOKEN_PIN=0000"});
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.out.find("object=signing"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find(": wrong PIN"), std::string::npos) << w.out;
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
    std::vector<std::string> with_report = args;
    with_report.insert(with_report.end(), {"--report", "report.json"});
    // With the real PIN the run signs, and the PIN must not appear in the report, whose key source
    // is the token URI.
    auto r = run_qmpost(with_report, dir.path(), "",
                        {token.env(), std::string("QM_TOKEN_PIN=") + qmtest::SoftHsmToken::kPin});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(signature_in_report(dir.path(), {qmtest::SoftHsmToken::kPin}),
              std::make_pair(std::string("ECDSA P-384 / SHA-384"), "PKCS#11 token " + token.uri("signing")));
    Bytes out = qmtest::read_bytes(dir / "app.bin");
    // The key read from the token is written at 272..368, and the signature at 376..472 verifies
    // with the P-384 key.
    EXPECT_EQ(slice(out, 272, 368), p384().xy);
    EXPECT_TRUE(verify(p384(), slice(out, 0x1000, out.size()), slice(out, 376, 472), true));
}

#ifdef QMPOST_FULLY_STATIC
// The static build refuses a token key before anything is written, naming the
// build that can use one.
TEST(KeysFlow, StaticBuildRefusesATokenKey) {
    // The token URI names a module path, yet the static build stops before loading anything.
    qmtest::TempDir dir;
    const Bytes in = flash_image(kLater, 0x1000, 256);
    qmtest::write_bytes(dir / "app.bin", in);
    auto r = run_qmpost({"--chipname", "qm530", "--imgfile", "app.bin", "--privatekey",
                         "pkcs11:token=release;object=signing?module-path=/usr/lib/softhsm/libsofthsm2.so"},
                        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("keys on a PKCS#11 token need the shared build"), std::string::npos) << r.out;
    EXPECT_EQ(qmtest::read_bytes(dir / "app.bin"), in);
    // Only app.bin is left in the directory: the refusal wrote no other file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
#endif

// util-linux script supplies a pseudo-terminal, without which qmpost does not ask for the
// passphrase.
TEST(KeysFlow, PassphraseAskedOnATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "util-linux script (for a terminal) is not installed";
    qmtest::TempDir dir;
    Bytes in = flash_image(kLater, 0x1000, 128);
    qmtest::write_bytes(dir / "app.bin", in);
    qmtest::write_text(dir / "enc.pem", encrypted_pem(p256(), "typed-phrase"));
    // script gives qmpost a terminal; the passphrase is typed once the prompt waits.
    std::string cmd = "cd '" + dir.path().string() + "' && (sleep 1; printf 'typed-phrase\\r') | script -qec \"'" +
                      qmtest::qmpost_binary().string() +
                      "' --chipname qm510 --imgfile app.bin --privatekey enc.pem\" /dev/null 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // With -e, script exits with the status of the program it ran, so this is qmpost's own exit
    // code.
    int status = WEXITSTATUS(pclose(p));
    ASSERT_EQ(status, 0) << out;
    // The prompt is shown on the terminal and the typed phrase is not echoed back.
    EXPECT_NE(out.find("Passphrase of enc.pem: "), std::string::npos) << out;
    EXPECT_EQ(out.find("typed-phrase"), std::string::npos) << "no echo";
    Bytes signed_image = qmtest::read_bytes(dir / "app.bin");
    // The phrase typed at the prompt opened the key: the image carries a valid P-256 signature
    // over its data from 0x1000 on.
    EXPECT_TRUE(verify(p256(), slice(signed_image, 0x1000, signed_image.size()), signature_of(signed_image, p256()), false));
}
