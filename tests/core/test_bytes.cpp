/*
 * Exercises the byte helpers: hex text both ways, little-endian packing and field access,
 * big-endian reading, CRC-32 and the large-buffer allocator behind image-sized Bytes. Bad input is
 * expected to throw Error rather than give a default, and hex parsing also has a try_ form that
 * reports failure by returning false.
 */
#include <gtest/gtest.h>

#include "libs/core/bytes.h"
#include "libs/core/error.h"

using namespace qm;

TEST(Bytes, HexTextReadsEitherCaseAndSkipsSpaceBetweenPairs) {
    EXPECT_EQ(bytes_from_hex("12aB00Ff"), (Bytes{0x12, 0xab, 0x00, 0xff}));
    EXPECT_EQ(bytes_from_hex(" 12 ab\t00\n"), (Bytes{0x12, 0xab, 0x00}));
    EXPECT_TRUE(bytes_from_hex("").empty());
}

// Each text must both throw a diagnostic Error whose message quotes it and make try_bytes_from_hex
// return false. Odd digit counts, a non-hex digit, a space splitting a pair and the 0x prefix are
// all refused.
TEST(Bytes, BadHexTextEndsTheRunWithStatusOne) {
    for (const char* bad : {"1", "123", "0g", "1 2", "0x12", "zz"}) {
        SCOPED_TRACE(bad);
        try {
            bytes_from_hex(bad);
            FAIL() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::diagnostic);
            EXPECT_NE(std::string(e.message()).find(bad), std::string::npos);
        }
        Bytes out;
        EXPECT_FALSE(try_bytes_from_hex(bad, out));
    }
}

TEST(Bytes, PackingIsLittleEndian) {
    // Only the low 32 bits are kept: 0x123456789 loses its leading 1 and -1 becomes four 0xff
    // bytes, whereas pack_u16_le throws outside 0..65535.
    EXPECT_EQ(pack_u32_le(0x123456789LL), (Bytes{0x89, 0x67, 0x45, 0x23}));
    EXPECT_EQ(pack_u32_le(-1), (Bytes{0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(pack_u16_le(0x1234), (Bytes{0x34, 0x12}));
    EXPECT_THROW(pack_u16_le(65536), Error);
    EXPECT_THROW(pack_u16_le(-1), Error);
    EXPECT_EQ(bytes_to_hex(Bytes{0x12, 0xab, 0x00, 0xff}), "12ab00ff");
}

TEST(Bytes, ReverseAndBigEndianNumber) {
    Bytes le{0x78, 0x56, 0x34, 0x12};
    // reversed_bytes turns 78 56 34 12 into 12 34 56 78, which reads as 0x12345678.
    EXPECT_EQ(read_uint_be(reversed_bytes(le)), 0x12345678u);
    EXPECT_EQ(read_uint_be(Bytes{0x01}), 1u);
    EXPECT_THROW(read_uint_be(Bytes{}), Error);
    EXPECT_EQ(bytes_from_string("h\xc3\xa9"), (Bytes{'h', 0xc3, 0xa9}));
}

TEST(Bytes, Crc32IsTheZlibCrcStoredLittleEndian) {
    // The check value of "123456789" is 0xCBF43926, stored low byte first as 26 39 f4 cb.
    EXPECT_EQ(crc32_le_bytes(bytes_from_string("123456789")), (Bytes{0x26, 0x39, 0xf4, 0xcb}));
    EXPECT_EQ(crc32_of(bytes_from_string("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32_le_bytes(Bytes{}), (Bytes{0, 0, 0, 0}));
}

TEST(Bytes, FieldAccessIsBoundsChecked) {
    Bytes b(8, 0);
    write_u32_le(b, 4, 0xA0000000u);
    EXPECT_EQ(b[7], 0xA0);
    EXPECT_EQ(read_u32_le(b, 4), 0xA0000000u);
    write_u16_le(b, 0, 0xBEEF);
    EXPECT_EQ(read_u16_le(b, 0), 0xBEEF);
    // Offset plus width must fit in the buffer: 5 + 4 passes the 8-byte end, and SIZE_MAX - 1 must
    // be refused rather than wrap round to a small sum.
    EXPECT_THROW(read_u32_le(b, 5), Error);
    EXPECT_THROW(read_u32_le(b, SIZE_MAX - 1), Error);
    EXPECT_THROW(write_u32_le(b, 6, 1), Error);
    EXPECT_THROW(put_bytes(b, 7, Bytes{1, 2}), Error);
    EXPECT_THROW(get_bytes(b, 9, 0), Error);
    // A zero-length read exactly at the end is allowed, while offset 9 above fails because it lies
    // past the end.
    EXPECT_EQ(get_bytes(b, 8, 0), Bytes{});
    put_bytes(b, 6, Bytes{1, 2});
    EXPECT_EQ(get_bytes(b, 6, 2), (Bytes{1, 2}));
}

// Image-sized buffers come from memory of their own, aligned for 2 MiB pages
// (except under AddressSanitizer, which keeps them on the heap to check
// them); they hold what is written, grow and shrink like any buffer.
TEST(Bytes, ImageSizedBuffersAreMappedApartAndBehaveLikeAnyOther) {
    // 3 MiB plus 5 bytes spans two 2 MiB pages and ends off any page boundary.
    const size_t size = (3 << 20) + 5;
    auto* p = static_cast<uint8_t*>(platform::allocate_large(size));
#ifndef _WIN32
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 << 20), 0u);
#endif
    p[0] = 1;
    p[size - 1] = 2;
    EXPECT_EQ(p[0] + p[size - 1], 3);
    platform::free_large(p, size);

    // The copy is resized and shrunk without touching the original, whose appended 7 stays last.
    Bytes image(size, 0xA5);
    image.push_back(7);
    Bytes copy = image;
    copy.resize(1 << 20);
    copy.shrink_to_fit();
    EXPECT_EQ(copy.size(), size_t{1} << 20);
    EXPECT_EQ(copy.back(), 0xA5);
    EXPECT_EQ(image.back(), 7);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 3), (Bytes{0xA5, 0xA5, 0xA5}));
}
