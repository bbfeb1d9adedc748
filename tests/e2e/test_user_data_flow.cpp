// User data encryption through the qmpost command line: the data file is
// encrypted in place and its key lands in the efuse data beside it. The data
// file and efusedata.bin are opened with OpenSSL under known keys.
#include <gtest/gtest.h>

#include "support/openssl_reference.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qm::Bytes;
using qmtest::TempDir;

// Key and IV that protect efusedata.bin: Workdir hands them to qmpost through the environment, and
// efuse_map uses them to open the file again.
const Bytes kSecKey = qm::bytes_from_hex("f0e0d0c0b0a090807060504030201000");
const Bytes kSecIv = qm::bytes_from_hex("0f1e2d3c4b5a69788796a5b400000000");
// Only the first 12 bytes of this IV go into the XTS tweak; CTR runs use all 16 bytes as the
// counter block.
constexpr const char* kIv = "1112131415161718191a1b1c00000000";
constexpr const char* kKey16 = "2b7e151628aed2a6abf7158809cf4f3c";
// 32 bytes, as AES-128-XTS takes two 16-byte halves; the 16-byte kKey16 with --xtsmode 1 is
// refused as a key length error.
constexpr const char* kKey32 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Each Workdir is a fresh temporary tree, so no case sees another's efusedata.bin.
struct Workdir {
    TempDir dir;
    std::vector<std::string> env;
    fs::path data_dir;
    // dir is declared before data_dir, so it is built first and dir / "data" is valid here.
    Workdir() : data_dir(dir / "data") {
        fs::create_directory(data_dir);
        env = qmtest::evp::security_conf_env(dir.path(), kSecKey, kSecIv);
    }
    // Runs qmpost with dir as its working directory, so "data/user.bin" in the arguments resolves
    // inside this Workdir.
    qmtest::RunResult run(const std::vector<std::string>& args) { return qmtest::run_qmpost(args, dir.path(), {}, env); }
    Bytes efuse_map() {
        Bytes file = qmtest::read_bytes(data_dir / "efusedata.bin");
        // The first 4 bytes of the file, little-endian, must be the CRC-32 of the decrypted map. A
        // mismatch is only recorded, and the map is still returned.
        EXPECT_EQ(qm::read_u32_le(file, 0), qm::crc32_of(qmtest::evp::unprotect(file, kSecKey, kSecIv)));
        return qmtest::evp::unprotect(file, kSecKey, kSecIv);
    }
};

// Byte i is (i * 31 + 1) mod 256, e.g. 0x01, 0x20, 0x3f. Since 31 is odd, no byte repeats within
// 256, so swapped or misplaced units show up.
Bytes sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 1);
    return b;
}

// Half-open range [from, to); the caller must keep to within b.size().
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

TEST(UserDataFlow, CtrEncryptsInPlaceAndPlacesKeyPerChip) {
    struct Case {
        const char* chip;
        size_t map_size, key_at;
        uint8_t byte0;
        size_t lock_at;
        const char* lock;
    } cases[] = {
        {"qm518", 512, 76, 0x01, 124, "00001040"},  // alias of qm510
        {"qm310", 128, 76, 0x01, 124, "00208040"},
        {"qm420", 128, 92, 0x00, 124, "00208040"},
    };
    // Per chip: map size, offset of the 16-byte key, expected first byte, and the 4-byte lock word
    // and its offset.
    for (const auto& c : cases) {
        Workdir w;
        // Five bytes is not a whole AES block: CTR must keep the length, and one CTR decryption
        // must give the plain data back.
        Bytes plain = sample(5);
        qmtest::write_bytes(w.data_dir / "user.bin", plain);
        auto r = w.run({"--chipname", c.chip, "--datafile", "data/user.bin", "--key", kKey16, "--iv", kIv});
        ASSERT_EQ(r.status, 0) << c.chip << r.out << r.err;
        Bytes enc = qmtest::read_bytes(w.data_dir / "user.bin");
        EXPECT_EQ(qmtest::evp::run_cipher(EVP_aes_128_ctr(), qm::bytes_from_hex(kKey16),
                                          qm::bytes_from_hex(kIv), enc, false),
                  plain)
            << c.chip;
        Bytes map = w.efuse_map();
        ASSERT_EQ(map.size(), c.map_size) << c.chip;
        EXPECT_EQ(map[0], c.byte0) << c.chip;
        EXPECT_EQ(slice(map, c.key_at, c.key_at + 16), qm::bytes_from_hex(kKey16)) << c.chip;
        EXPECT_EQ(slice(map, c.lock_at, c.lock_at + 4), qm::bytes_from_hex(c.lock)) << c.chip;
        // The key must not be printed on standard output.
        EXPECT_EQ(r.out.find(kKey16), std::string::npos) << "key logged";
    }
}

TEST(UserDataFlow, XtsEncryptsUnitsAndPlacesLongKey) {
    Workdir w;
    Bytes plain = sample(64);
    qmtest::write_bytes(w.data_dir / "user.bin", plain);
    auto r = w.run({"--chipname", "qm510", "--datafile", "data/user.bin", "--key", kKey32, "--iv", kIv,
                    "--xtsmode", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Bytes key = qm::bytes_from_hex(kKey32), iv = qm::bytes_from_hex(kIv);
    Bytes enc = qmtest::read_bytes(w.data_dir / "user.bin");
    ASSERT_EQ(enc.size(), 64u);
    // The 64 bytes form two 32-byte units. Unit 1's tweak is 01 00 00 00 followed by the IV bytes
    // 11..1c.
    for (uint8_t unit : {0, 1}) {
        Bytes tweak{unit, 0, 0, 0};
        tweak.insert(tweak.end(), iv.begin(), iv.begin() + 12);
        EXPECT_EQ(qmtest::evp::run_cipher(EVP_aes_128_xts(), key, tweak, slice(enc, 32 * unit, 32 * unit + 32), false),
                  slice(plain, 32 * unit, 32 * unit + 32));
    }
    Bytes map = w.efuse_map();
    EXPECT_EQ(map[0], 0x03);
    // The whole 32-byte XTS key lands at 128..160, not at the 16-byte slot used for CTR.
    EXPECT_EQ(slice(map, 128, 160), key);
    EXPECT_EQ(slice(map, 252, 256), qm::bytes_from_hex("00800106"));
}

TEST(UserDataFlow, RefusedInputLeavesEverythingUntouched) {
    struct Case {
        std::vector<std::string> extra;
        std::string out, err;
    } cases[] = {
        {{"--key", kKey16}, "[Error] No input key", ""},
        {{"--key", kKey16, "--iv", kIv, "--xtsmode", "1"}, "[Error] XTS mode key length error", ""},
        // --key, --iv and --xtsmode are decoded as for images, with the same messages.
        {{"--key", "2b7e151628aed2a6abf7158809cf4fzz", "--iv", kIv}, "[Error] AES key (--key) is not hex text", ""},
        {{"--key", kKey16, "--iv", kIv, "--xtsmode", "x"}, "[Error] XTS mode must be 0 or 1, not \"x\"", ""},
    };
    for (const auto& c : cases) {
        Workdir w;
        Bytes plain = sample(32);
        qmtest::write_bytes(w.data_dir / "user.bin", plain);
        std::vector<std::string> args{"--chipname", "qm510", "--datafile", "data/user.bin"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = w.run(args);
        // Every refusal exits with status 1. An empty c.err matches any standard error text.
        EXPECT_EQ(r.status, 1) << c.out << c.err;
        if (!c.out.empty()) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // The data file must still be plain, and no efuse file may be written.
        EXPECT_EQ(qmtest::read_bytes(w.data_dir / "user.bin"), plain);
        EXPECT_FALSE(fs::exists(w.data_dir / "efusedata.bin"));
    }
}

TEST(UserDataFlow, DataStaysPlainWhenKeyPlacementFails) {
    // A failed run must leave the file as it was: running again with the
    // missing option then encrypts it once, not twice.
    for (const char* chip : {"qm520", "qm530"}) {
        SCOPED_TRACE(chip);
        Workdir w;
        Bytes plain = sample(16);
        qmtest::write_bytes(w.data_dir / "user.bin", plain);
        // Without --keyoffset these chips cannot place the key, so the run fails before touching
        // the data.
        auto r = w.run({"--chipname", chip, "--datafile", "data/user.bin", "--key", kKey16, "--iv", kIv});
        EXPECT_TRUE(qmtest::has_line(r.out, "Not yet supported")) << r.out;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(qmtest::read_bytes(w.data_dir / "user.bin"), plain);

        // With --keyoffset the same file succeeds. A single CTR decryption must then give the
        // plain data, which shows the failed run left it unencrypted.
        r = w.run({"--chipname", chip, "--datafile", "data/user.bin", "--key", kKey16, "--iv", kIv, "--keyoffset",
                   "0x40"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(qmtest::evp::run_cipher(EVP_aes_128_ctr(), qm::bytes_from_hex(kKey16),
                                          qm::bytes_from_hex(kIv), qmtest::read_bytes(w.data_dir / "user.bin"),
                                          false),
                  plain);
    }
    // Any failure of the efuse side counts the same: here a malformed --edata.
    Workdir w;
    Bytes plain = sample(32);
    qmtest::write_bytes(w.data_dir / "user.bin", plain);
    // "zz" is not a number, so the efuse data cannot be built, and the data file must stay as it
    // was.
    auto r = w.run({"--chipname", "qm510", "--datafile", "data/user.bin", "--key", kKey16, "--iv", kIv, "--edata",
                    "0x10,zz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(qmtest::read_bytes(w.data_dir / "user.bin"), plain);
}

}  // namespace
