// Keys on a PKCS#11 token (SoftHSM2, a token of its own per test): the
// public key read from the token, digests signed on it and checked with
// OpenSSL, and every way of not getting there named without the PIN.
#include <cstdio>
#include <cstdlib>

#include "libs/core/error.h"
#include "libs/keys/p11kit_library.h"
#include "libs/keys/signer.h"
#include "support/test_log.h"
#include "support/softhsm_token.h"

using namespace imgtest;
using qmtest::SoftHsmToken;

namespace {

// A token with `keys` imported as objects k0, k1, ... (ids 01, 02, ...), or
// a skip when token tests cannot run here (no SoftHSM2, or a static build).
#define MAKE_TOKEN(token, label)                                                                        \
    if (const std::string why = SoftHsmToken::unavailable(); !why.empty()) GTEST_SKIP() << why;        \
    SoftHsmToken token(label);                                                                          \
    ASSERT_TRUE(token.ok()) << "softhsm2-util --init-token failed";                                     \
    setenv("SOFTHSM2_CONF", token.conf().c_str(), 1)

std::string error_text(const std::function<void()>& step) {
    try {
        step();
    } catch (const qm::Error& e) {
        return e.message();
    }
    return "";
}

}  // namespace

TEST(TokenSigner, SignsDigestsOnTheTokenForP256AndP384) {
    qmtest::TestContext ctx;
    MAKE_TOKEN(token, "qmtest");
    ASSERT_TRUE(token.import(p256().pkey.get(), "k256", "01"));
    ASSERT_TRUE(token.import(p384().pkey.get(), "k384", "02"));
    Bytes data = pattern(3000, 5);
    for (const auto& [object, key, sha384] : {std::tuple{"k256", &p256(), false}, std::tuple{"k384", &p384(), true}}) {
        SCOPED_TRACE(object);
        auto signer = qm::open_token_signer(ctx, {token.uri(object), qm::Secret(SoftHsmToken::kPin)});
        EXPECT_EQ(signer->public_key().public_bytes(0), key->xy);
        EXPECT_EQ(signer->source().find(SoftHsmToken::kPin), std::string::npos);
        Bytes digest = sha384 ? imgtest::sha384(data) : imgtest::sha256(data);
        Bytes rs = signer->sign_digest(digest, 0);
        EXPECT_TRUE(verify(*key, data, rs, sha384));
        // A wider field pads r and s in front.
        Bytes wide = signer->sign_digest(digest, 64);
        ASSERT_EQ(wide.size(), 128u);
        const size_t n = key->xy.size() / 2;
        EXPECT_TRUE(verify(*key, data, cat(slice(wide, 64 - n, 64), slice(wide, 128 - n, 128)), sha384));
    }
    // The PIN from the URI's pin-source.
    qmtest::write_text(token.dir() / "pin.txt", std::string(SoftHsmToken::kPin) + "\n");
    auto signer = qm::open_token_signer(ctx, {token.uri("k256", ";pin-source=file:" + (token.dir() / "pin.txt").string()), {}});
    EXPECT_EQ(signer->public_key().public_bytes(0), p256().xy);
}

TEST(TokenSigner, RefusalsNameTheTokenNeverThePin) {
    qmtest::TestContext ctx;
    MAKE_TOKEN(token, "qmtest");
    ASSERT_TRUE(token.import(p256().pkey.get(), "k256", "01"));
    std::shared_ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), EVP_PKEY_free);
    ASSERT_TRUE(token.import(rsa.get(), "rsa", "03"));
    TestKey p521 = make_key("P-521");
    ASSERT_TRUE(token.import(p521.pkey.get(), "k521", "04"));
    struct Case {
        std::string name;
        qm::TokenKeyRef ref;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"wrong PIN", {token.uri("k256"), qm::Secret("9999")}, "wrong PIN"},
        {"no PIN", {token.uri("k256"), {}}, "the token needs a PIN"},
        {"absent token", {"pkcs11:token=nothere;object=k256?module-path=" + *SoftHsmToken::module_path(), qm::Secret("9999")},
         "no token matches"},
        {"absent object", {token.uri("nokey"), qm::Secret(SoftHsmToken::kPin)}, "no private key object matches"},
        {"RSA key", {token.uri("rsa"), qm::Secret(SoftHsmToken::kPin)}, "the object is not an EC private key"},
        {"P-521 key", {token.uri("k521"), qm::Secret(SoftHsmToken::kPin)}, "only P-256 and P-384 keys are accepted"},
        {"missing module", {"pkcs11:token=qmtest?module-path=/nonexistent/module.so", qm::Secret("9999")},
         "cannot load the PKCS#11 module \"/nonexistent/module.so\""},
        {"not a URI", {"pkcs11:token=%zz", qm::Secret("9999")}, "not a PKCS#11 URI"},
        {"pin-source unreadable", {token.uri("k256", ";pin-source=file:/nonexistent/pin"), {}},
         "cannot read the pin-source file \"/nonexistent/pin\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string m = error_text([&] { qm::open_token_signer(ctx, c.ref); });
        EXPECT_NE(m.find("[Error] pkcs11:token="), std::string::npos) << m;
        EXPECT_NE(m.find(c.problem), std::string::npos) << m;
        EXPECT_EQ(m.find("9999"), std::string::npos) << m;
        EXPECT_EQ(m.find(SoftHsmToken::kPin), std::string::npos) << m;
    }
    // A PIN written into the URI is not repeated either.
    std::string m = error_text([&] { qm::open_token_signer(ctx, {token.uri("nokey", std::string(";pin-value=") + SoftHsmToken::kPin), {}}); });
    EXPECT_NE(m.find("no private key object matches"), std::string::npos) << m;
    EXPECT_EQ(m.find(SoftHsmToken::kPin), std::string::npos) << m;
}

#ifdef QMPOST_FULLY_STATIC
// A static build cannot load p11-kit soundly: it says so and names the build
// that can, without trying.
TEST(P11KitLibrary, StaticBuildRefusesAndNamesTheSharedBuild) {
    const qm::P11KitLibrary& lib = qm::p11kit();
    EXPECT_FALSE(lib.loaded);
    EXPECT_NE(lib.problem.find("static build, which cannot load libp11-kit.so.0"), std::string::npos) << lib.problem;
    EXPECT_NE(lib.problem.find("need the shared build"), std::string::npos) << lib.problem;
}
#else
// p11-kit is opened when a token key is used: a library that is missing, or
// is not p11-kit, is named with what to install; the real one loads whole.
TEST(P11KitLibrary, LoadsOnDemandAndNamesWhatIsMissing) {
    qm::P11KitLibrary absent = qm::load_p11kit_library("libqmtest-absent-p11-kit.so.0");
    EXPECT_FALSE(absent.loaded);
    EXPECT_NE(absent.problem.find("cannot load libqmtest-absent-p11-kit.so.0: "), std::string::npos) << absent.problem;
    EXPECT_NE(absent.problem.find("apt-get install libp11-kit0"), std::string::npos) << absent.problem;
    qm::P11KitLibrary other = qm::load_p11kit_library("libz.so.1");
    EXPECT_FALSE(other.loaded);
    EXPECT_NE(other.problem.find("libz.so.1 has no p11_kit_uri_new"), std::string::npos) << other.problem;
    const qm::P11KitLibrary& real = qm::p11kit();
    ASSERT_TRUE(real.loaded) << real.problem;
    EXPECT_TRUE(real.uri_new && real.modules_finalize_and_release && real.message);
}

// A run without a token key does not map p11-kit (nor libffi) at all: the
// loader's own trace of what it loads for --version.
TEST(P11KitLibrary, QmpostStartsWithoutIt) {
    FILE* out = popen("LD_DEBUG=libs " QMPOST_BINARY " --version 2>&1", "r");
    ASSERT_NE(out, nullptr);
    std::string trace;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) trace.append(buf, n);
    ASSERT_EQ(pclose(out), 0) << trace;
    ASSERT_NE(trace.find("libc.so.6"), std::string::npos) << "no loader trace: " << trace;
    EXPECT_EQ(trace.find("p11-kit"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("libffi"), std::string::npos) << trace;
}
#endif

// Every PIN written into a URI, in any case, however often and wherever it
// stands, is left out of the URI as messages, the log and the report show it.
TEST(TokenSigner, UrisAreShownWithoutTheirPins) {
    const std::pair<std::string, std::string> cases[] = {
        {"pkcs11:token=t;object=k;pin-value=1234", "pkcs11:token=t;object=k;pin-value=..."},
        {"pkcs11:token=t;object=k?pin-value=1234&module-path=/m.so", "pkcs11:token=t;object=k?pin-value=...&module-path=/m.so"},
        {"pkcs11:token=t;PIN-VALUE=1234;Pin-Value=5678", "pkcs11:token=t;PIN-VALUE=...;Pin-Value=..."},
        {"pkcs11:token=t?pin-source=file:/run/pin&pin-value=1234", "pkcs11:token=t?pin-source=...&pin-value=..."},
        {"pkcs11:token=t;object=k", "pkcs11:token=t;object=k"},
        // The name percent-encoded, in any case; a URI that does not read
        // as attributes shows no query value at all.
        {"pkcs11:token=t?module-path=/m.so&pin%2Dvalue=1234", "pkcs11:token=t?module-path=/m.so&pin%2Dvalue=..."},
        {"pkcs11:token=t?PIN%2dVALUE=1234", "pkcs11:token=t?PIN%2dVALUE=..."},
        {"pkcs11:token=t;pin%2Dvalue=1234", "pkcs11:token=t;pin%2Dvalue=..."},
        {"pkcs11:token=t?module-path=/m.so&pin%2=1234", "pkcs11:token=t?module-path=...&pin%2=..."},
        {"pkcs11:token=t?1234&module-path=/m.so", "pkcs11:token=t?...&module-path=..."},
    };
    for (const auto& [uri, shown] : cases) EXPECT_EQ(qm::uri_without_pins(uri), shown) << uri;
}
