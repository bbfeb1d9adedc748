// Images signed by a key on a PKCS#11 token (SoftHSM2): every chip with
// P-256, the later family with P-384, each signature checked with OpenSSL
// over the image data; a token key of the wrong curve ends the run.
#include <cstdlib>

#include "chips/image_pipeline_fixture.h"
#include "support/softhsm_token.h"

using namespace imgtest;
using qmtest::SoftHsmToken;

TEST(ImageSignToken, EveryChipSignsOnTheToken) {
    if (const std::string why = SoftHsmToken::unavailable(); !why.empty()) GTEST_SKIP() << why;
    SoftHsmToken token("images");
    ASSERT_TRUE(token.ok());
    setenv("SOFTHSM2_CONF", token.conf().c_str(), 1);
    ASSERT_TRUE(token.import(p256().pkey.get(), "k256", "01"));
    ASSERT_TRUE(token.import(p384().pkey.get(), "k384", "02"));
    struct Case {
        std::string chip;
        bool p384;
    };
    std::vector<Case> cases;
    for (const auto& chip : kAllChips) cases.push_back({chip, false});
    for (const auto& chip : kLaterChips) cases.push_back({chip, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip + (c.p384 ? " P-384" : " P-256"));
        const TestKey& key = c.p384 ? p384() : p256();
        qm::ImageSettings s;
        s.signing.token_key = qm::TokenKeyRef{token.uri(c.p384 ? "k384" : "k256"), qm::Secret(SoftHsmToken::kPin)};
        s.signing.secp384r1 = c.p384;
        const auto& g = geom(c.chip);
        Outcome r = process(c.chip, s, flash_image(g, 0x1000, 512));
        ASSERT_EQ(r.status, 0) << r.log;
        const size_t at = g.header_len + (c.p384 ? 16 : 0);  // the hash tail, or the enlarged header
        const size_t l = key.xy.size() / 2;
        EXPECT_EQ(slice(r.out, at, at + 2 * l), key.xy);
        Bytes rs = slice(r.out, at + 2 * l + 8, at + 4 * l + 8);
        EXPECT_TRUE(verify(key, slice(r.out, 0x1000, r.out.size()), rs, c.p384));
        EXPECT_EQ(r.calls.at(0).pk_hash, c.p384 ? sha384(key.xy) : sha256(key.xy));
        EXPECT_EQ(r.log.find(SoftHsmToken::kPin), std::string::npos);
    }
    // The token's key must fit the signing mode like any other.
    qm::ImageSettings s;
    s.signing.token_key = qm::TokenKeyRef{token.uri("k384"), qm::Secret(SoftHsmToken::kPin)};
    Outcome r = process("qm310", s, flash_image(geom("qm310"), 0x1000, 64));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.log.find("the key is P-384, but qm310 signs with P-256"), std::string::npos) << r.log;
    EXPECT_TRUE(r.calls.empty());
}
