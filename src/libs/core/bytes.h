#pragma once
// Byte buffers and the packing helpers every step shares. All packed integers
// are little-endian; read_uint_be alone reads big-endian. Bad input throws
// qm::Error with a diagnostic.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.h"

namespace qm {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLargeBuffersApart = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kLargeBuffersApart = false;
#else
inline constexpr bool kLargeBuffersApart = true;
#endif
#else
inline constexpr bool kLargeBuffersApart = true;
#endif

// The storage of byte buffers: the heap, except for image-sized buffers,
// which get memory of their own (platform/memory.h). Under AddressSanitizer
// every buffer stays on the heap, where overruns are caught.
template <class T>
struct ByteAllocator {
    using value_type = T;
    ByteAllocator() = default;
    template <class U>
    constexpr ByteAllocator(const ByteAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (large(n)) return static_cast<T*>(platform::allocate_large(n * sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (large(n)) return platform::free_large(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const ByteAllocator<U>&) const noexcept {
        return true;
    }

private:
    static constexpr bool large(std::size_t n) noexcept {
        return kLargeBuffersApart && n * sizeof(T) >= platform::kLargeBufferBytes;
    }
};

using Bytes = std::vector<uint8_t, ByteAllocator<uint8_t>>;
using ByteView = std::span<const uint8_t>;

// Two hex digits per byte, either case, first byte first; white space between
// byte pairs is skipped. Odd digit count or any other character is an error.
Bytes bytes_from_hex(std::string_view text);
// Same rules, but reports failure instead of ending the run.
bool try_bytes_from_hex(std::string_view text, Bytes& out);
// Lower-case hex, two digits per byte, no prefix.
std::string bytes_to_hex(ByteView data);

Bytes pack_u16_le(long long value);   // 0..65535, else error
Bytes pack_u32_le(long long value);   // low 32 bits, two's complement
Bytes reversed_bytes(ByteView data);
uint64_t read_uint_be(ByteView data);     // big-endian; empty or > 8 bytes is an error
Bytes bytes_from_string(std::string_view text);  // UTF-8 bytes as they are
Bytes crc32_le_bytes(ByteView data);     // zlib CRC-32, 4 bytes little-endian
uint32_t crc32_of(ByteView data);

// Bounds-checked field access for fixed layouts. Reading or writing outside
// the buffer throws qm::Error naming `what` (a field or file name).
uint16_t read_u16_le(ByteView data, size_t offset, std::string_view what = "buffer");
uint32_t read_u32_le(ByteView data, size_t offset, std::string_view what = "buffer");
void write_u16_le(std::span<uint8_t> data, size_t offset, uint16_t value, std::string_view what = "buffer");
void write_u32_le(std::span<uint8_t> data, size_t offset, uint32_t value, std::string_view what = "buffer");
// Copies `src` into `dst` at `offset`.
void put_bytes(std::span<uint8_t> dst, size_t offset, ByteView src, std::string_view what = "buffer");
// Copy of `len` bytes at `offset`.
Bytes get_bytes(ByteView src, size_t offset, size_t len, std::string_view what = "buffer");

// Bytes [from, to) of `data`, cut at its end; empty when `from` lies beyond.
// Offsets read from files are taken as 64-bit and never trusted.
inline ByteView clamped_view(ByteView data, uint64_t from, uint64_t to) {
    if (from >= data.size() || to <= from) return {};
    const uint64_t end = to < data.size() ? to : data.size();
    return data.subspan(static_cast<size_t>(from), static_cast<size_t>(end - from));
}

inline bool is_all_zero(ByteView data) {
    for (uint8_t b : data)
        if (b != 0) return false;
    return true;
}

inline void append(Bytes& dst, ByteView src) { dst.insert(dst.end(), src.begin(), src.end()); }

}  // namespace qm
