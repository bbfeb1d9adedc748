// qmpost --info on signing keys: the public key and the hash each chip's efuse
// holds, against what the openssl command line derives from the same key, for
// both curves and every source (file, env:, token); the private scalar never
// in the output; the keys and options it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/image_run.h"
#include "libs/core/bytes.h"
#include "support/image_fixtures.h"
#include "support/softhsm_token.h"
#include "support/test_support.h"

using qmtest::run_qmpost;
namespace fs = std::filesystem;
using nlohmann::json;
using qm::Bytes;

namespace {

bool have_openssl_cli() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

void sh(const fs::path& dir, const std::string& cmd) {
    const std::string line = "cd '" + dir.string() + "' && " + cmd + " 2>/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << cmd;
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }
std::string hex(const Bytes& b) { return qm::bytes_to_hex(b); }

// A key made by the openssl command line, and what the command line says of it:
// X || Y from the DER public key, its hash, and the private scalar.
struct CliKey {
    std::string curve;  // "P-256", "P-384"
    size_t l = 0;
    Bytes xy, hash, scalar;
};

CliKey make_cli_key(const fs::path& dir, const std::string& openssl_curve, const std::string& name) {
    CliKey k;
    const bool p384 = openssl_curve == "secp384r1";
    k.curve = p384 ? "P-384" : "P-256";
    k.l = p384 ? 48 : 32;
    // The P-384 key file starts with its parameters block, as `ecparam -genkey` writes it without -noout.
    sh(dir, "openssl ecparam -name " + openssl_curve + " -genkey" + (p384 ? "" : " -noout") + " -out " + name + ".pem");
    sh(dir, "openssl ec -in " + name + ".pem -pubout -out " + name + "_pub.pem");
    // The uncompressed point ends the DER public key: 04 || X || Y.
    sh(dir, "openssl ec -in " + name + ".pem -pubout -outform DER -out " + name + "_pub.der");
    const Bytes der = qmtest::read_bytes(dir / (name + "_pub.der"));
    k.xy = slice(der, der.size() - 2 * k.l, der.size());
    EXPECT_EQ(der[der.size() - 2 * k.l - 1], 0x04);
    qmtest::write_bytes(dir / (name + ".xy"), k.xy);
    sh(dir, std::string("openssl dgst -") + (p384 ? "sha384" : "sha256") + " -binary -out " + name + ".hash " + name +
                ".xy");
    k.hash = qmtest::read_bytes(dir / (name + ".hash"));
    // SEC1 DER: SEQUENCE { INTEGER 1, OCTET STRING d, ... }.
    sh(dir, "openssl ec -in " + name + ".pem -outform DER -out " + name + "_priv.der");
    const Bytes priv = qmtest::read_bytes(dir / (name + "_priv.der"));
    for (size_t i = 0; i + 5 + k.l <= priv.size(); ++i)
        if (priv[i] == 0x02 && priv[i + 1] == 1 && priv[i + 2] == 1 && priv[i + 3] == 0x04 && priv[i + 4] == k.l) {
            k.scalar = slice(priv, i + 5, i + 5 + k.l);
            break;
        }
    EXPECT_EQ(k.scalar.size(), k.l);
    return k;
}

struct Form {
    std::string chip, options, field;
    Bytes bytes;
    bool operator==(const Form&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Form& f) {
    return os << f.chip << " [" << f.options << "] " << f.field << " " << hex(f.bytes);
}

// Where each chip's efuse update puts the public key hash, by the efuse maps
// of the chips: an independent list of the places, filled with the CLI's hash.
std::vector<Form> expected_forms(const Bytes& h) {
    if (h.size() == 32) {
        const Bytes first_192 = slice(h, 0, 24);
        return {
            {"qm310", "", "bytes 28..60", h},
            {"qm420", "", "bytes 28..60", h},
            {"qm430", "", "bytes 28..60", h},
            {"qm510", "", "bytes 28..60", h},
            {"qm510", "--appkeys true", "application hash, bytes 416..448", h},
            {"qm520", "", "bytes 64..96", h},
            {"qm520", "--pkh192 true", "bytes 72..96 (first 192 bits)", first_192},
            {"qm520", "--pkh_to_flash_otp true", "file pk_hash_to_flash_otp.bin", h},
            {"qm530", "", "slot 0, bytes 28..60", h},
            {"qm530", "--pkhash_slot 1", "slot 1, bytes 288..320", h},
            {"qm530", "--pkhash_slot 2", "slot 2, bytes 336..368", h},
            {"qm530", "--pkhash_slot 3", "slot 3, bytes 384..416", h},
            {"qm530", "--appkeys true", "application hash, bytes 448..480", h},
        };
    }
    const std::string s = "--secp384r1 true";
    return {
        // qm510 has a 32-byte field: the first 32 bytes, with a warning in the note.
        {"qm510", s, "bytes 28..60", slice(h, 0, 32)},
        {"qm510", s + " --appkeys true", "application hash, bytes 416..448", slice(h, 0, 32)},
        {"qm520", s, "bytes 64..96 and bytes 28..44", h},
        {"qm520", s + " --pkh_to_flash_otp true", "file pk_hash_to_flash_otp.bin", h},
        {"qm530", s, "slot 0, bytes 28..60 and bytes 192..208", h},
        {"qm530", s + " --pkhash_slot 1", "slot 1, bytes 288..336", h},
        {"qm530", s + " --pkhash_slot 2", "slot 2, bytes 336..384", h},
        {"qm530", s + " --pkhash_slot 3", "slot 3, bytes 384..432", h},
        {"qm530", s + " --appkeys true", "application hash, bytes 448..496", h},
    };
}

std::vector<Form> forms_of(const json& doc) {
    std::vector<Form> out;
    for (const json& r : doc["artifact"]["tables"]["efuse_forms"])
        out.push_back({r["chip"], r["options"], r["field"], qm::bytes_from_hex(r["bytes"].get<std::string>())});
    return out;
}

// The private scalar in any spelling a leak would take.
void expect_no_scalar(const std::string& text, const Bytes& scalar) {
    std::string upper = hex(scalar);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.find(hex(scalar)), std::string::npos) << "private scalar in the output";
    EXPECT_EQ(text.find(upper), std::string::npos) << "private scalar in the output";
    // Colon-separated, as `openssl ec -text` would print it (first bytes).
    std::string colons;
    for (size_t i = 0; i < 6; ++i) {
        if (i) colons += ':';
        colons += hex(slice(scalar, i, i + 1));
    }
    EXPECT_EQ(text.find(colons), std::string::npos);
}

class KeyInfo : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_openssl_cli()) GTEST_SKIP() << "the openssl command line is not installed";
    }
    qmtest::TempDir dir;
};

// Both curves, private and public key files, text and JSON: the key and the
// hash forms are those the openssl command line derives; the scalar is never shown.
TEST_F(KeyInfo, BothCurvesAgainstTheOpensslCommandLine) {
    for (const std::string curve : {"prime256v1", "secp384r1"}) {
        SCOPED_TRACE(curve);
        const CliKey k = make_cli_key(dir.path(), curve, curve);
        for (const std::string& file : {curve + ".pem", curve + "_pub.pem"}) {
            SCOPED_TRACE(file);
            const bool is_private = file == curve + ".pem";
            auto r = run_qmpost({"--info", file, "--format", "json"}, dir.path());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            expect_no_scalar(r.out + r.err, k.scalar);
            const json doc = json::parse(r.out);
            EXPECT_EQ(doc["document"], "info");
            EXPECT_EQ(doc["passed"], true);
            const json& a = doc["artifact"];
            EXPECT_EQ(a["kind"], is_private ? "private_key" : "public_key");
            EXPECT_EQ(a["fields"]["curve"], k.curve);
            EXPECT_EQ(a["fields"]["public_key"], hex(k.xy));
            EXPECT_EQ(a["fields"]["public_key_hash"], hex(k.hash));
            EXPECT_EQ(a["fields"]["hash_algorithm"], k.l == 48 ? "SHA-384" : "SHA-256");
            // The base64 values split signing takes, decoded by the command line.
            qmtest::write_text(dir / "b64", a["fields"]["public_key_hash_base64"].get<std::string>() + "\n");
            sh(dir.path(), "openssl base64 -d -in b64 -out b64.bin");
            EXPECT_EQ(qmtest::read_bytes(dir / "b64.bin"), k.hash);
            EXPECT_EQ(forms_of(doc), expected_forms(k.hash));
            if (k.l == 48) {
                EXPECT_EQ(a["fields"]["not_usable_on"], "qm310, qm420, qm430");
            }

            auto t = run_qmpost({"--info", file}, dir.path());
            ASSERT_EQ(t.status, 0) << t.out;
            expect_no_scalar(t.out + t.err, k.scalar);
            EXPECT_NE(t.out.find("public_key_hash: " + hex(k.hash)), std::string::npos) << t.out;
            EXPECT_NE(t.out.find("Result: PASS"), std::string::npos) << t.out;
        }
    }
}

// The 192-bit, slot and application forms are the bytes a build run writes to the efuse.
TEST_F(KeyInfo, FormsAreWhatTheBuildWrites) {
    const CliKey k = make_cli_key(dir.path(), "prime256v1", "k");
    auto r = run_qmpost({"--info", "k.pem", "--chipname", "qm520", "--format", "json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Form> forms = forms_of(json::parse(r.out));
    ASSERT_EQ(forms.size(), 3u);  // one chip asked for: its forms only
    struct Case {
        std::string chip;
        std::vector<std::string> options;
        size_t at;
        Bytes bytes;
    };
    const std::vector<Case> cases = {{"qm520", {"--pkh192", "true"}, 72, forms[1].bytes},
                                     {"qm530", {"--pkhash_slot", "2"}, 336, k.hash},
                                     {"qm530", {"--appkeys", "true"}, 448, k.hash}};
    EXPECT_EQ(forms[1].bytes, slice(k.hash, 0, 24));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        qmtest::TempDir run;
        qmtest::write_bytes(run / "app.bin", imgtest::flash_image(e2e::kLater, 0x1000, 256));
        fs::copy_file(dir / "k.pem", run / "k.pem");
        std::vector<std::string> args = {"--chipname", c.chip, "--imgfile", "app.bin", "--privatekey", "k.pem"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto b = run_qmpost(args, run.path());
        ASSERT_EQ(b.status, 0) << b.out;
        const Bytes map = qmtest::read_bytes(run / "efusedata_raw.bin");
        EXPECT_EQ(slice(map, c.at, c.at + c.bytes.size()), c.bytes);
    }
}

// env: holds PEM text or the bare base64 body; an encrypted key opens with
// --passphrase; each gives the same public key as the file.
TEST_F(KeyInfo, KeysFromTheEnvironmentAndEncryptedKeys) {
    const CliKey k = make_cli_key(dir.path(), "secp384r1", "k");
    sh(dir.path(), "openssl pkcs8 -topk8 -in k.pem -out enc.pem -passout pass:Wq7-secret-Zp -v2 aes-256-cbc");
    const std::string pem = qmtest::read_text(dir / "k.pem");  // with its parameters block
    sh(dir.path(), "openssl ec -in k.pem -out key_only.pem");
    const std::string key_only = qmtest::read_text(dir / "key_only.pem");
    std::string body;
    for (size_t at = 0, end; at < key_only.size(); at = end + 1) {
        end = key_only.find('\n', at);
        if (end == std::string::npos) end = key_only.size();
        const std::string line = key_only.substr(at, end - at);
        if (line.rfind("-----", 0) != 0) body += line;
    }
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const std::vector<Case> cases = {
        {"PEM text", {"--info", "env:QM_KEY"}, {"QM_KEY=" + pem}},
        {"bare body", {"--info", "env:QM_KEY"}, {"QM_KEY=" + body}},
        {"encrypted file", {"--info", "enc.pem", "--passphrase", "env:QM_PASS"}, {"QM_PASS=Wq7-secret-Zp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.insert(args.end(), {"--format", "json"});
        auto r = run_qmpost(args, dir.path(), "", c.env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expect_no_scalar(r.out + r.err, k.scalar);
        EXPECT_EQ(r.out.find(body.substr(8, 40)), std::string::npos) << "the PEM body in the output";
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc["artifact"]["kind"], "private_key");
        EXPECT_EQ(doc["artifact"]["fields"]["public_key_hash"], hex(k.hash));
    }
    // A wrong passphrase: a failed check, the report still one document.
    auto w = run_qmpost({"--info", "enc.pem", "--passphrase", "env:QM_PASS", "--format", "json"}, dir.path(), "",
                        {"QM_PASS=wrong"});
    EXPECT_EQ(w.status, 1);
    const json doc = json::parse(w.out);
    EXPECT_EQ(doc["passed"], false);
    EXPECT_NE(doc["artifact"]["checks"][0]["found"].get<std::string>().find("passphrase does not open"),
              std::string::npos)
        << doc.dump(2);
}

// A key on a token: the public key read from the token, the PIN never shown,
// also when the URI carries it.
TEST_F(KeyInfo, KeyOnAToken) {
    if (const std::string why = qmtest::SoftHsmToken::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qmtest::SoftHsmToken token("info");
    ASSERT_TRUE(token.ok());
    ASSERT_TRUE(token.import(imgtest::p256().pkey.get(), "signing", "0b"));
    const Bytes hash = [&] {
        qmtest::write_bytes(dir / "xy", imgtest::p256().xy);
        sh(dir.path(), "openssl dgst -sha256 -binary -out xy.hash xy");
        return qmtest::read_bytes(dir / "xy.hash");
    }();
    const std::string pin = qmtest::SoftHsmToken::kPin;
    const std::vector<std::vector<std::string>> runs = {
        {"--info", token.uri("signing"), "--passphrase", "env:QM_PIN"},
        {"--info", token.uri("signing", "") + "&pin-value=" + pin, "--report", "report.json"},
    };
    for (const auto& args : runs) {
        auto full = args;
        full.insert(full.end(), {"--format", "json"});
        auto r = run_qmpost(full, dir.path(), "", {token.env(), "QM_PIN=" + pin});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find(pin), std::string::npos);
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc["artifact"]["fields"]["public_key"], hex(imgtest::p256().xy));
        EXPECT_EQ(doc["artifact"]["fields"]["public_key_hash"], hex(hash));
    }
    EXPECT_EQ(qmtest::read_text(dir / "report.json").find(pin), std::string::npos);
    // Text: the report is the whole of standard output, the module it loaded in it.
    auto t = run_qmpost({"--info", token.uri("signing"), "--passphrase", "env:QM_PIN"}, dir.path(), "",
                        {token.env(), "QM_PIN=" + pin});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_EQ(t.out.rfind("Info pkcs11:token=info;object=signing", 0), 0u) << t.out;
    EXPECT_NE(t.out.find("  token: PKCS#11 module loaded: "), std::string::npos) << t.out;
    auto no_pin = run_qmpost({"--info", token.uri("signing")}, dir.path(), "", {token.env()});
    EXPECT_EQ(no_pin.status, 1);
    EXPECT_NE(no_pin.out.find("the token needs a PIN"), std::string::npos) << no_pin.out;
}

// Keys qmpost cannot use are failed checks; options that do nothing on a key
// (or --passphrase on a file that is no key) are usage errors.
TEST_F(KeyInfo, RefusedKeysAndOptions) {
    sh(dir.path(), "openssl ecparam -name secp521r1 -genkey -noout -out p521.pem");
    sh(dir.path(), "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem");
    make_cli_key(dir.path(), "secp384r1", "p384");
    make_cli_key(dir.path(), "prime256v1", "p256");
    qmtest::write_bytes(dir / "data.bin", Bytes(64, 0x11));
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string message;  // in the report (status 1) or on standard error (status 2)
    };
    const std::vector<Case> cases = {
        {"P-521", {"--info", "p521.pem"}, 1, "only P-256 (prime256v1) and P-384 (secp384r1) keys are accepted"},
        {"RSA", {"--info", "rsa.pem"}, 1, "the private key is not an EC key"},
        {"P-384 for an earlier chip", {"--info", "p384.pem", "--chipname", "qm310"}, 1,
         "qm310 signs with P-256 keys only"},
        {"anchor", {"--info", "p256.pem", "--trust_pkhash", std::string(64, 'a')}, 2,
         "--trust_pkhash is not used by --info on the key p256.pem"},
        {"show secrets", {"--info", "p256.pem", "--show_secrets"}, 2, "the private value of a key is never shown"},
        {"passphrase, key not encrypted", {"--info", "p256.pem", "--passphrase", "x"}, 2, "it is not encrypted"},
        {"passphrase, public key", {"--info", "p256_pub.pem", "--passphrase", "x"}, 2,
         "--passphrase is not used by --info on the public key"},
        {"passphrase, not a key", {"--info", "data.bin", "--passphrase", "x"}, 2,
         "--passphrase is not used by --info on data.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_qmpost(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.out.find("Result: FAIL"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
