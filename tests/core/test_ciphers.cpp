// Digests and ciphers against published vectors (FIPS 180, NIST SP 800-38A,
// IEEE 1619) and the XTS data-unit rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "libs/core/ciphers.h"
#include "libs/core/config.h"
#include "libs/core/error.h"
#include "support/run_step.h"

using namespace qm;

namespace {

// bytes_from_hex skips the spaces that split the vector strings below.
Bytes hx(std::string_view s) { return bytes_from_hex(s); }

// NIST SP 800-38A, F.2 and F.5: the four-block plaintext shared by all vectors.
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const std::string kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const std::string kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

struct AesVector {
    const char* name;
    std::string key, iv;
    // Passed as the last argument of aes_encrypt and aes_decrypt. The CBC vectors use 0 and the
    // CTR ones use 1 or 2, and both CTR values are expected to give the standard CTR output.
    int flash_img;
    std::string cipher;
};

const AesVector kAesVectors[] = {
    {"CBC-AES128", kKey128, "000102030405060708090a0b0c0d0e0f", 0,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", kKey192, "000102030405060708090a0b0c0d0e0f", 0,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", kKey256, "000102030405060708090a0b0c0d0e0f", 0,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"CTR-AES128", kKey128, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 1,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"CTR-AES192", kKey192, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 2,
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"CTR-AES256", kKey256, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 1,
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

// Single AES block under ECB, used to build reference values by hand.
Bytes aes_ecb_block(ByteView key, ByteView block) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // A key of any length but 16 is taken as AES-256, so callers pass 16 or 32 bytes.
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    Bytes out(32);
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
    // With padding off, one 16-byte block yields exactly 16 bytes and Final adds none. The 32-byte
    // buffer only leaves room before the trim to 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &l1, block.data(), 16);
    EVP_EncryptFinal_ex(ctx, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

// IEEE 1619 by its definition: T = E_K2(tweak); C_j = E_K1(P_j ^ T_j) ^ T_j,
// with T_{j+1} = T_j * alpha in GF(2^128) (little-endian byte order).
Bytes reference_xts_unit(ByteView key, ByteView tweak, ByteView plain) {
    // The first half of the key encrypts the data and the second half the tweak: 16 + 16 bytes for
    // AES-128, 32 + 32 for AES-256.
    const size_t half = key.size() / 2;
    Bytes t = aes_ecb_block(key.subspan(half), tweak);
    Bytes out;
    // plain must be whole 16-byte blocks, and the callers pass 16 or 32 bytes.
    for (size_t j = 0; j < plain.size(); j += 16) {
        Bytes x(16);
        for (size_t i = 0; i < 16; ++i) x[i] = plain[j + i] ^ t[i];
        Bytes y = aes_ecb_block(key.subspan(0, half), x);
        for (size_t i = 0; i < 16; ++i) out.push_back(y[i] ^ t[i]);
        uint8_t carry = 0;
        // Multiplying by alpha shifts the 128-bit value left one bit with byte 0 least
        // significant, so each byte's top bit carries into the next byte: 80 00 ... 00 becomes 00
        // 01 00 ... 00.
        for (size_t i = 0; i < 16; ++i) {
            uint8_t next = t[i] >> 7;
            t[i] = static_cast<uint8_t>(t[i] << 1 | carry);
            carry = next;
        }
        // A bit shifted out of byte 15 folds back into byte 0 as 0x87, which reduces by x^128 =
        // x^7 + x^2 + x + 1.
        if (carry) t[0] ^= 0x87;
    }
    return out;
}

}  // namespace

TEST(Digests, MatchPublishedValues) {
    EXPECT_EQ(bytes_to_hex(sha256_of(bytes_from_string("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bytes_to_hex(sha384_of(bytes_from_string("abc"))),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
              "8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(bytes_to_hex(sha256_of(ByteView{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // In parts, as if joined (an IV block before the image data, say).
    const Bytes a = bytes_from_string("a"), bc = bytes_from_string("bc");
    // The parts are hashed as their concatenation, "a" + "" + "bc", and the empty part adds
    // nothing.
    const ByteView parts[] = {a, ByteView{}, bc};
    EXPECT_EQ(bytes_to_hex(sha256_of(parts)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bytes_to_hex(sha384_of(parts)),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
              "8086072ba1e7cc2358baeca134c825a7");
}

TEST(Aes, NistVectorsEncryptAndDecrypt) {
    for (const auto& v : kAesVectors) {
        SCOPED_TRACE(v.name);
        // Each vector must round-trip: encryption gives the published ciphertext and decryption
        // recovers the plaintext.
        Bytes plain = hx(kNistPlain), cipher = hx(v.cipher);
        EXPECT_EQ(aes_encrypt(plain, hx(v.key), hx(v.iv), v.flash_img), cipher);
        EXPECT_EQ(aes_decrypt(cipher, hx(v.key), hx(v.iv), v.flash_img), plain);
    }
}

TEST(Aes, CtrTakesAnyLengthAndCarriesAcrossWords) {
    // A partial last block uses the leading bytes of its key stream.
    Bytes plain = hx(kNistPlain);
    // 37 bytes are two full blocks and five bytes of the third.
    Bytes part(plain.begin(), plain.begin() + 37);
    Bytes full = aes_encrypt(plain, hx(kKey128), hx("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), 1);
    EXPECT_EQ(aes_encrypt(part, hx(kKey128), hx("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), 1),
              Bytes(full.begin(), full.begin() + 37));

    // The counter is one 128-bit big-endian number: ...ffffffff + 1 carries into byte 11.
    Bytes key = hx(kKey128);
    Bytes zeros(32, 0);
    // Encrypting zeros returns the raw key stream, so its second block must be AES of the counter
    // plus one. The low word ffffffff wraps to 00000000 and byte 11 goes from 0b to 0c.
    Bytes stream = aes_encrypt(zeros, key, hx("000102030405060708090a0bffffffff"), 1);
    EXPECT_EQ(Bytes(stream.begin() + 16, stream.end()),
              aes_ecb_block(key, hx("000102030405060708090a0c00000000")));
}

TEST(Aes, EmptyDataGivesEmptyOutput) {
    Bytes key = hx(kKey128), iv(16, 0);
    EXPECT_TRUE(aes_encrypt({}, key, iv, 0).empty());
    EXPECT_TRUE(aes_encrypt({}, key, iv, 1).empty());
    // Empty data is expected to come back empty with no error, even though both halves of this XTS
    // key are equal.
    EXPECT_TRUE(aes_xts_encrypt({}, Bytes(32, 1), iv).empty());
}

TEST(Aes, BadSizesEndTheRunWithStatus1) {
    Bytes iv(16, 0);
    auto status = [](auto fn) { return qmtest::run_step(fn).status; };
    // A 15-byte key, a 12-byte IV in CTR mode, and 17 or 20 bytes in mode 0, which are not whole
    // blocks, must each end the step with status 1.
    EXPECT_EQ(status([&] { aes_encrypt(Bytes(16), Bytes(15), iv, 0); }), 1);
    EXPECT_EQ(status([&] { aes_encrypt(Bytes(16), Bytes(16), Bytes(12), 1); }), 1);
    EXPECT_EQ(status([&] { aes_encrypt(Bytes(17), Bytes(16), iv, 0); }), 1);
    EXPECT_EQ(status([&] { aes_decrypt(Bytes(20), Bytes(32), iv, 0); }), 1);
}

// IEEE 1619 XTS-AES-128 vectors 4 and 5 (key 27182818... / 31415926..., data
// unit sequence numbers 0 and 1; vector 5's plaintext is vector 4's ciphertext).
const std::string kXtsKey = "27182818284590452353602874713526" "31415926535897932384626433832795";
// Only the first 32 bytes of each vector are used, so each fills exactly one data unit here.
const std::string kVec4Plain = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kVec4Cipher = "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c";
const std::string kVec5Cipher = "264d3ca8512194fec312c8c9891f279fefdd608d0c027b60483a3fa811d65ee5";

TEST(Xts, FullUnitsNumberedFromZero) {
    // Unit 0 holds the first 32 bytes of vector 4, unit 1 those of vector 5.
    Bytes out = aes_xts_encrypt(hx(kVec4Plain + kVec4Cipher), hx(kXtsKey), Bytes(16, 0));
    EXPECT_EQ(bytes_to_hex(out), kVec4Cipher + kVec5Cipher);
}

TEST(Xts, SixteenByteRestIsFirstBlockOfNextUnit) {
    // 48 bytes make one full unit plus a one-block unit 1, whose output must be the first block of
    // vector 5.
    Bytes out = aes_xts_encrypt(hx(kVec4Plain + kVec4Cipher.substr(0, 32)), hx(kXtsKey), Bytes(16, 0));
    EXPECT_EQ(bytes_to_hex(out), kVec4Cipher + kVec5Cipher.substr(0, 32));

    // The first 16 output bytes of a 32-byte input equal the output of its first 16 alone.
    Bytes alone = aes_xts_encrypt(hx(kVec4Plain.substr(0, 32)), hx(kXtsKey), Bytes(16, 0));
    EXPECT_EQ(bytes_to_hex(alone), kVec4Cipher.substr(0, 32));
}

TEST(Xts, TweakIsUnitNumberThenIvBytes4To15) {
    Bytes key = hx(kXtsKey);
    Bytes iv = hx("deadbeef00112233445566778899aabb");
    Bytes data(80);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    // The 80 bytes form units 0 and 1 of 32 bytes and a 16-byte unit 2. Each unit is checked
    // against the reference with a tweak made of the unit number as 4 little-endian bytes followed
    // by IV bytes 4 to 15.
    Bytes out = aes_xts_encrypt(data, key, iv);
    ASSERT_EQ(out.size(), 80u);
    for (uint32_t unit = 0; unit < 3; ++unit) {
        SCOPED_TRACE(unit);
        Bytes tweak = {static_cast<uint8_t>(unit), 0, 0, 0};
        tweak.insert(tweak.end(), iv.begin() + 4, iv.end());
        size_t len = unit < 2 ? 32 : 16;
        Bytes expect = reference_xts_unit(key, tweak, ByteView(data).subspan(unit * 32, len));
        EXPECT_EQ(Bytes(out.begin() + unit * 32, out.begin() + unit * 32 + len), expect);
    }
    // IV bytes 0..3 play no part.
    Bytes iv2 = iv;
    iv2[0] ^= 0xff;
    iv2[3] ^= 0x55;
    EXPECT_EQ(aes_xts_encrypt(data, key, iv2), out);
}

TEST(Xts, Aes256KeyOf64Bytes) {
    Bytes key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    Bytes iv = hx("0000000001020304050607080900000a");
    Bytes data(64, 0x5a);
    Bytes out = aes_xts_encrypt(data, key, iv);
    // The 64-byte key splits into two AES-256 halves. Unit 1's tweak is 01000000 followed by IV
    // bytes 4 to 15.
    Bytes tweak1 = hx("01000000" "01020304050607080900000a");
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), reference_xts_unit(key, tweak1, ByteView(data).subspan(32)));
}

TEST(Xts, RefusedKeysAndBadLengthsAreRedErrors) {
    struct Case {
        const char* name;
        Bytes key;
        size_t data_len;
        std::string text;
    };
    const Case cases[] = {
        {"duplicated key halves (IEEE vector 1)", Bytes(32, 0), 32, "Error: "},
        {"key of wrong length", Bytes(16, 1), 32, "Error: XTS key of 16 bytes"},
        {"length not a multiple of 16", hx(kXtsKey), 40, "Error: XTS data of 40 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = qmtest::run_step([&] { aes_xts_encrypt(Bytes(c.data_len, 0), c.key, Bytes(16, 0)); });
        EXPECT_EQ(outcome.status, 1);
        // Each message must follow the red colour code ESC[31m, so the error is logged in red with
        // its "Error: " prefix.
        EXPECT_NE(outcome.log.find("\x1b[31m" + c.text), std::string::npos) << outcome.log;
    }
}

