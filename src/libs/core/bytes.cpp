/*
 * Turns hex text into bytes and back, packs and reads little-endian integers, computes zlib
 * CRC-32, and guards fixed-layout field reads and writes with one shared range check. Each failure
 * goes through fail() with a message naming the text, value or field at fault, so a bad offset
 * becomes a diagnostic rather than an out-of-range access.
 */
#include "libs/core/bytes.h"

#include <zlib.h>

#include "libs/core/error.h"
#include "libs/core/text.h"

namespace qm {

namespace {

// Maps one hex digit of either case to 0..15; -1 marks any other character, which the parser takes
// as invalid input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Written as len > size - offset only after offset <= size is known, so the test cannot wrap
// around as offset + len could; with size 10, offset 8 and len 4 the spare room is 2, so the
// access fails, while a zero len at offset == size passes.
void check_range(size_t size, size_t offset, size_t len, std::string_view what) {
    if (offset > size || len > size - offset)
        fail(std::string(what) + ": " + std::to_string(len) + " bytes at offset " + std::to_string(offset) +
             " lie outside its " + std::to_string(size) + " bytes");
}

}  // namespace

bool try_bytes_from_hex(std::string_view text, Bytes& out) {
    out.clear();
    out.reserve(text.size() / 2);
    size_t i = 0;
    // White space is skipped only where a byte pair would start, so "a b" fails: the space is read
    // as the low digit of the pair that begins at 'a'.
    while (i < text.size()) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        // A lone digit left at the end means an odd digit count.
        if (i + 1 >= text.size()) return false;
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

Bytes bytes_from_hex(std::string_view text) {
    Bytes out;
    if (!try_bytes_from_hex(text, out)) fail("not valid hex text: \"" + std::string(text) + "\"");
    return out;
}

std::string bytes_to_hex(ByteView data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (uint8_t b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Bytes pack_u16_le(long long value) {
    if (value < 0 || value > 0xFFFF) fail("value " + std::to_string(value) + " does not fit in 16 bits");
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
}

Bytes pack_u32_le(long long value) {
    // Negative values wrap to two's complement and wider values keep their low 32 bits, so -1
    // packs as ff ff ff ff.
    auto v = static_cast<uint32_t>(static_cast<unsigned long long>(value));
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes reversed_bytes(ByteView data) { return Bytes(data.rbegin(), data.rend()); }

uint64_t read_uint_be(ByteView data) {
    if (data.empty()) fail("cannot read a number from an empty byte string");
    if (data.size() > 8) fail("byte string of " + std::to_string(data.size()) + " bytes is too long for a number");
    uint64_t v = 0;
    // The first byte is the most significant: {0x01, 0x02} gives 0x0102, which is 258.
    for (uint8_t b : data) v = v << 8 | b;
    return v;
}

Bytes bytes_from_string(std::string_view text) { return Bytes(text.begin(), text.end()); }

uint32_t crc32_of(ByteView data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed large buffers in pieces.
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // Pieces of 1 GiB stay within zlib's uInt length. Passing the running crc into each call
        // gives the same CRC-32 as one call over the whole buffer, and an empty buffer returns the
        // starting value 0.
        uInt n = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
        crc = crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<uint32_t>(crc);
}

Bytes crc32_le_bytes(ByteView data) { return pack_u32_le(crc32_of(data)); }

uint16_t read_u16_le(ByteView data, size_t offset, std::string_view what) {
    check_range(data.size(), offset, 2, what);
    // Both bytes are promoted to int before the shift, so the high byte reaches bits 8-15 without
    // loss.
    return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
}

uint32_t read_u32_le(ByteView data, size_t offset, std::string_view what) {
    check_range(data.size(), offset, 4, what);
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

void write_u16_le(std::span<uint8_t> data, size_t offset, uint16_t value, std::string_view what) {
    check_range(data.size(), offset, 2, what);
    data[offset] = static_cast<uint8_t>(value);
    data[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void write_u32_le(std::span<uint8_t> data, size_t offset, uint32_t value, std::string_view what) {
    check_range(data.size(), offset, 4, what);
    for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_bytes(std::span<uint8_t> dst, size_t offset, ByteView src, std::string_view what) {
    check_range(dst.size(), offset, src.size(), what);
    std::copy(src.begin(), src.end(), dst.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes get_bytes(ByteView src, size_t offset, size_t len, std::string_view what) {
    check_range(src.size(), offset, len, what);
    return Bytes(src.begin() + static_cast<std::ptrdiff_t>(offset),
                 src.begin() + static_cast<std::ptrdiff_t>(offset + len));
}

}  // namespace qm
