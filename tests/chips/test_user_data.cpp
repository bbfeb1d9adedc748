// User data encryption: AES-CTR and the XTS scheme checked against OpenSSL
// directly, and the flow that rewrites the file only once its key is placed.
#include "support/test_log.h"
#include "chips/efuse_test_support.h"
#include "libs/chips/user_data.h"

namespace {

using namespace efusetest;
using qm::UserDataSettings;

const Bytes kIv = qm::bytes_from_hex("0102030405060708090a0b0c00000000");
const Bytes kKey16 = qm::bytes_from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kKey24 = qm::bytes_from_hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const Bytes kKey32 = qm::bytes_from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

Bytes sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

UserDataSettings user_data(const fs::path& file, const Bytes& key, bool xts = false) {
    return {file, key, kIv, xts, std::nullopt};
}

TEST(EncryptUserData, CtrForEveryKeySizeKeepsLength) {
    struct Case {
        Bytes key;
        size_t len;
    } cases[] = {{kKey16, 5}, {kKey16, 37}, {kKey24, 16}, {kKey32, 100}, {kKey16, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.key.size()) + " " + std::to_string(c.len));
        const Bytes plain = sample(c.len);
        const Bytes enc = qm::encrypt_user_data(plain, user_data("user.bin", c.key), "user.bin");
        ASSERT_EQ(enc.size(), c.len);
        EXPECT_EQ(qmtest::evp::run_cipher(qmtest::evp::aes_ctr(c.key.size()), c.key, kIv, enc, false), plain);
        if (c.len) {
            EXPECT_NE(enc, plain);
        }
    }
}

TEST(EncryptUserData, XtsUnitsUseUnitNumberAndFirstTwelveIvBytes) {
    for (size_t len : {64u, 48u, 16u}) {
        const Bytes plain = sample(len);
        // Unit n: tweak n (u32 LE) followed by IV bytes 0-11; a 16-byte rest is
        // the first block of the next unit, i.e. a one-block XTS data unit.
        Bytes expected;
        for (size_t at = 0, n = 0; at < len; at += 32, ++n) {
            Bytes tweak = qm::pack_u32_le(static_cast<long long>(n));
            tweak.insert(tweak.end(), kIv.begin(), kIv.begin() + 12);
            const size_t unit = std::min<size_t>(32, len - at);
            qm::append(expected,
                       qmtest::evp::run_cipher(EVP_aes_128_xts(), kKey32, tweak, ByteView(plain).subspan(at, unit), true));
        }
        EXPECT_EQ(qm::encrypt_user_data(plain, user_data("user.bin", kKey32, true), "user.bin"), expected) << len;
    }
}

TEST(EncryptUserData, XtsNeedsWholeBlocks) {
    const auto s = qmtest::run_step(
        [] { qm::encrypt_user_data(sample(40), user_data("dir/user.bin", kKey32, true), "dir/user.bin"); });
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.diagnostic,
              "dir/user.bin: 40 bytes; XTS mode encrypts whole 16-byte blocks only, pad the file to a multiple of 16");
}

// The file is encrypted in place and its key lands in the efuse data beside it.
TEST(UserDataFlow, EncryptsInPlaceAndPlacesKey) {
    qmtest::TempDir dir;
    const fs::path file = dir / "user.bin";
    const Bytes plain = sample(32);
    qmtest::write_bytes(file, plain);
    qmtest::TestContext ctx;
    qm::run_user_data_flow(ctx, chip("qm510"), settings(), user_data(file, kKey16));
    EXPECT_EQ(qmtest::evp::run_cipher(EVP_aes_128_ctr(), kKey16, kIv, qmtest::read_bytes(file), false), plain);
    const Outputs out = read_outputs(dir.path(), 512);
    EXPECT_EQ(diff(out.map, image(512, {{0, {0x01}}, {76, kKey16}, {124, {0x00, 0x00, 0x10, 0x40}}})), "");
}

// A failed key placement, or a file that cannot be read, leaves the data file as it was.
TEST(UserDataFlow, FailureLeavesTheFileUntouched) {
    qmtest::TempDir dir;
    const fs::path file = dir / "user.bin";
    const Bytes plain = sample(32);
    qmtest::write_bytes(file, plain);
    auto s = qmtest::run_step([&] {
        qmtest::TestContext ctx;
        qm::run_user_data_flow(ctx, chip("qm520"), settings(), user_data(file, kKey16)); });
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(qmtest::has_line(s.log, "Not yet supported")) << s.log;
    EXPECT_EQ(qmtest::read_bytes(file), plain);

    qmtest::TempDir empty;
    s = qmtest::run_step([&] {
        qmtest::TestContext ctx;
        qm::run_user_data_flow(ctx, chip("qm510"), settings(), user_data(empty / "nothere.bin", kKey16));
    });
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.diagnostic.find((empty / "nothere.bin").string()), std::string::npos) << s.diagnostic;
    EXPECT_TRUE(dir_is_empty(empty.path()));
}

}  // namespace
