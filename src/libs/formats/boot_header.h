#pragma once
// The boot header that starts every image, the blocks behind it (public key,
// signature, AES IV) and the segment header of a RAM image. This file is the
// one home of their constants. The writer side fills in and refreshes single
// fields in place; the reader side takes a processed header apart for a given
// geometry, with every read bounds-checked.
//
// Layout, offsets from the start of the image (earlier family / later family):
//   0   magic "QXNP" or "QXAP"
//   8   flash configuration magic, 12..96 flash configuration, 96 its CRC
//   100 clock configuration magic, 104..clock_cfg_end clock configuration, its CRC
//   flags_at      bits 0-1 signature type, 2-3 AES type, 6 XTS mode (later family)
//   hash_cfg_at   bit 0 header CRC ignore, bit 1 hash ignore
//   image offset, image length, image hash (32 bytes), xip_addr: see HeaderGeometry
//   header_len-4  header CRC over 0..header_len-4
// Behind the header, each directly behind the one before, absent ones taking
// no room: public key block (X || Y, CRC), signature block (length N, N
// signature bytes, CRC), IV block (16 IV bytes, CRC).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/bytes.h"

namespace qm {

// ---- constants ----

inline constexpr std::string_view kBootMagicQxnp = "QXNP";
inline constexpr std::string_view kBootMagicQxap = "QXAP";

inline constexpr size_t kFlashCfgMagicAt = 8;
inline constexpr size_t kFlashCfgStart = 12;
inline constexpr size_t kFlashCfgCrcAt = 96;
inline constexpr size_t kClockCfgMagicAt = 100;
inline constexpr size_t kClockCfgStart = 104;

// Boot configuration flags.
inline constexpr uint8_t kSignatureTypeBits = 0x03;
inline constexpr uint8_t kAesTypeBits = 0x0C;
inline constexpr int kAesTypeShift = 2;
inline constexpr int kXtsModeShift = 6;
// Hash configuration byte.
inline constexpr uint8_t kHeaderCrcIgnoreBit = 0x01;
inline constexpr uint8_t kHashIgnoreBit = 0x02;

inline constexpr size_t kImageHashLen = 32;
inline constexpr size_t kWideImageHashLen = 48;
// What a 48-byte hash needs beyond the 32-byte hash field.
inline constexpr size_t kHashTailLen = kWideImageHashLen - kImageHashLen;
// A hash field starting with this u32 LE carries no hash.
inline constexpr uint32_t kNoHashMarker = 0xDEADBEEF;
// An enlarged header gives back the 16 bytes at 4080..4096 of the enlarged
// image, which must be free padding of the boot area.
inline constexpr size_t kEnlargedHeaderDropAt = 4080;

inline constexpr size_t kBlockCrcLen = 4;
inline constexpr size_t kSignatureLengthLen = 4;
inline constexpr size_t kIvLen = 16;
inline constexpr size_t kIvBlockLen = kIvLen + kBlockCrcLen;

// Segment header of a RAM image: load address, data length (the tag "SEGH"
// before processing), CRC of the data, CRC of its own first 12 bytes.
inline constexpr size_t kSegmentHeaderLen = 16;
inline constexpr std::string_view kSegmentTag = "SEGH";

// ---- geometry ----

// Where a 48-byte (SHA-384) image hash goes.
enum class WideHash {
    none,            // SHA-256 only
    enlarge_header,  // the hash field grows by 16 bytes, and the header with it
    split,           // hash bytes 32..48 go to the 16 bytes behind the header
};

// How a type is written into the boot configuration flags.
enum class FlagWriting {
    or_in,    // OR-ed into the bits as they stand (earlier family)
    replace,  // the bits are cleared first (later family, which has the XTS bit)
};

// Byte places of the boot header fields, offsets from the start of the image.
struct HeaderGeometry {
    size_t header_len;        // counts the header CRC, its last four bytes
    size_t clock_cfg_end;     // clock configuration is 104..clock_cfg_end, its CRC follows
    size_t flags_at;
    size_t hash_cfg_at;
    size_t image_offset_at;
    size_t image_length_at;
    size_t hash_at;           // 32-byte image hash field
    size_t xip_at;            // xip_addr
    uint32_t xip_flash_base;  // execute-in-place base of a flash image
    FlagWriting flag_writing;
    size_t key_coordinate_len;  // bytes per public key coordinate; 0: as the key's curve has it
    WideHash wide_hash;
};

// The earlier family (qm310, qm420: 176 bytes; qm430: 240 bytes).
constexpr HeaderGeometry earlier_family_header(size_t header_len) {
    return {header_len, 112, 116, 118, 128, 120, 132, 124, 0x23000000u, FlagWriting::or_in, 32, WideHash::none};
}
// The later family, 256 bytes.
constexpr HeaderGeometry later_family_header(WideHash wide_hash) {
    return {256, 116, 120, 122, 124, 132, 136, 176, 0xA0000000u, FlagWriting::replace, 0, wide_hash};
}

// ---- writer ----

// True when the data start with one of the two boot header magics.
bool has_boot_magic(ByteView data);

// The three CRC refreshes; each returns the four CRC bytes as stored.
Bytes refresh_flash_config_crc(std::span<uint8_t> image);
Bytes refresh_clock_config_crc(std::span<uint8_t> image, const HeaderGeometry& g);
// `header_len` is the geometry's, or 16 more for an enlarged header.
Bytes refresh_header_crc(std::span<uint8_t> image, size_t header_len);

// A RAM image has neither configuration magic.
void clear_config_magics(std::span<uint8_t> image);

uint32_t read_image_offset(ByteView image, const HeaderGeometry& g);
uint32_t read_xip_address(ByteView image, const HeaderGeometry& g);
bool hash_ignore_set(ByteView image, const HeaderGeometry& g);
void clear_hash_ignore(std::span<uint8_t> image, const HeaderGeometry& g);
void write_image_length(std::span<uint8_t> image, const HeaderGeometry& g, uint32_t length);
void write_signature_type(std::span<uint8_t> image, const HeaderGeometry& g, int type, FlagWriting how);
// The AES type, and under FlagWriting::replace the XTS bit when `xts` (a set
// XTS bit is never cleared here).
void write_encryption_type(std::span<uint8_t> image, const HeaderGeometry& g, int aes_type, bool xts);

// Writes the 32- or 48-byte image hash. A 48-byte hash with `enlarge` grows
// the header: the hash field takes 48 bytes, everything behind it moves 16
// bytes on up to kEnlargedHeaderDropAt, where 16 bytes of padding are given
// back. A 48-byte hash without it puts bytes 32..48 directly behind the header.
void write_image_hash(Bytes& image, const HeaderGeometry& g, ByteView hash, bool enlarge);

// Blocks, built whole.
Bytes make_public_key_block(ByteView coordinates);  // X || Y, then their CRC
Bytes make_signature_block(ByteView signature);     // u32 LE length, signature, CRC of both
Bytes make_iv_block(ByteView stored_iv);            // IV as stored, its CRC
// The IV as the IV block stores it: in XTS mode rotated right by four bytes,
// so its zero tail comes first.
Bytes stored_iv(ByteView iv, bool xts);

// Segment header.
bool has_segment_tag(ByteView image, size_t at);
bool segment_header_crc_valid(ByteView image, size_t at);
// Writes data length, data CRC and the header's own CRC.
void refresh_segment_header(std::span<uint8_t> segment_header, ByteView data);

// ---- reader ----

struct ByteRange {
    size_t offset = 0;
    size_t length = 0;
    size_t end() const { return offset + length; }
    ByteView of(ByteView data) const { return data.subspan(offset, length); }
};

struct CrcCheck {
    uint32_t stored = 0;
    uint32_t computed = 0;
    bool ok() const { return stored == computed; }
};

struct PublicKeyBlock {
    ByteRange coordinates;  // X || Y
    CrcCheck crc;
    size_t end() const { return coordinates.end() + kBlockCrcLen; }
};

struct SignatureBlock {
    size_t offset = 0;
    ByteRange signature;  // r || s, or a signature made elsewhere as given
    CrcCheck crc;         // over the length field and the signature
    size_t end() const { return signature.end() + kBlockCrcLen; }
};

struct IvBlock {
    ByteRange iv;  // the IV as stored
    CrcCheck crc;
    ByteRange whole() const { return {iv.offset, kIvBlockLen}; }
};

// A boot header as read. Where the header does not record a choice, the
// reader decides as follows:
// - an enlarged header (WideHash::enlarge_header) is recognised by its CRC at
//   268..272 matching where the CRC at 252..256 does not;
// - the 16 bytes of a split hash tail stand behind the header when the
//   signature type is 2 (WideHash::split);
// - the coordinate length of the public key block is the geometry's, or else
//   the first of 32 and 48 whose block CRC matches, 32 when neither does;
// - a public key given without a private key leaves no trace in the header:
//   such a block is not found, and an IV block behind it is looked for too early.
struct BootHeader {
    std::string magic;   // the first four bytes as text
    bool magic_known = false;
    size_t length = 0;   // the geometry's header length, 16 more when enlarged
    bool enlarged = false;
    uint8_t flags = 0;
    int signature_type = 0;  // bits 0-1
    int aes_type = 0;        // bits 2-3: 1 AES-128 (also XTS), 2 AES-256, 3 AES-192
    bool xts = false;        // bit 6, in geometries with FlagWriting::replace
    bool header_crc_ignored = false;
    bool hash_ignored = false;
    uint32_t image_offset = 0;
    uint32_t image_length = 0;
    uint32_t xip_address = 0;
    Bytes image_hash;  // 32 bytes, 48 when enlarged or with the split tail
    bool hash_not_calculated = false;  // the hash field starts with kNoHashMarker
    CrcCheck flash_config_crc, clock_config_crc, header_crc;
    std::optional<ByteRange> hash_tail;
    std::optional<PublicKeyBlock> public_key;  // present when the signature type is not 0
    std::optional<SignatureBlock> signature;   // likewise
    std::optional<IvBlock> iv;                 // present when the AES type is not 0
    size_t blocks_end = 0;                     // end of the header and its blocks
};

// Reads the boot header at the start of `data`. A header or a block that the
// flags announce and that the data cut off throws Error (a diagnostic that
// starts with `what`); nothing is read outside `data`.
BootHeader read_boot_header(ByteView data, const HeaderGeometry& g, std::string_view what);

// The same reading for checkers that go on after a cut-off part: the parts
// read before it are filled in, `cut_off` holds the diagnostic, and nothing
// is thrown. A header shorter than the geometry's leaves every field unset.
struct PartialBootHeader {
    BootHeader header;
    std::optional<std::string> cut_off;
};
PartialBootHeader read_boot_header_partial(ByteView data, const HeaderGeometry& g, std::string_view what);

}  // namespace qm
