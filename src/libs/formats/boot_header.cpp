/*
 * Reads and patches boot headers at fixed offsets taken from a HeaderGeometry. The writer
 * functions change one field, flag or CRC at a time, and a CRC refresh covers the bytes as they
 * stand at the call, so it belongs after the edits to its range. The reader checks every range
 * through HeaderReader before touching it. It then places the optional hash tail, public key,
 * signature and IV blocks one after another from the header end. read_boot_header_partial runs the
 * same walk and keeps what was filled before a cut-off.
 */
#include "libs/formats/boot_header.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "libs/core/error.h"

namespace qm {

namespace {

bool has_text_at(ByteView data, size_t at, std::string_view text) {
    // The size test comes first, so a short buffer yields false instead of a read past its end.
    return data.size() >= at + text.size() && std::memcmp(data.data() + at, text.data(), text.size()) == 0;
}

// CRC of image[start..end) stored at end..end+4; returns the stored bytes.
Bytes refresh_crc(std::span<uint8_t> image, size_t start, size_t end, std::string_view what) {
    // For the flash configuration this is the CRC of bytes 12..96, written to 96..100.
    Bytes crc = crc32_le_bytes(get_bytes(image, start, end - start, what));
    put_bytes(image, end, crc, what);
    return crc;
}

// Returns a reference so callers can mask or OR bits into the byte in place.
uint8_t& byte_at(std::span<uint8_t> image, size_t at, std::string_view what) {
    if (at >= image.size()) fail(std::string(what) + ": byte " + std::to_string(at) + " lies outside the image");
    return image[at];
}

// ---- reading ----

// Reads within `data` only; every failure names `what`.
class HeaderReader {
public:
    HeaderReader(ByteView data, std::string_view what) : data_(data), what_(what) {}

    // Written as `len <= size - at` after checking `at <= size`, so a huge `len` cannot wrap `at +
    // len` around and pass.
    bool fits(size_t at, size_t len) const { return at <= data_.size() && len <= data_.size() - at; }
    void require(size_t at, size_t len, std::string_view part) const {
        if (!fits(at, len))
            fail(what_ + ": " + std::string(part) + " at " + std::to_string(at) + ".." + std::to_string(at + len) +
                 " is cut off by the end of the data (" + std::to_string(data_.size()) + " bytes)");
    }
    uint32_t u32(size_t at, std::string_view part) const {
        require(at, 4, part);
        return read_u32_le(data_, at);
    }
    // The required range is start..end plus the four stored CRC bytes at end; stored is read at
    // end, computed over start..end.
    CrcCheck crc_of(size_t start, size_t end, std::string_view part) const {
        require(start, end - start + 4, part);
        return {read_u32_le(data_, end), crc32_of(data_.subspan(start, end - start))};
    }

private:
    ByteView data_;
    std::string what_;
};

bool crc_matches(const HeaderReader& r, size_t start, size_t end) {
    // A probe that never throws: fits is checked first, so crc_of cannot fail and its empty part
    // name is never shown.
    return r.fits(start, end - start + 4) && r.crc_of(start, end, "").ok();
}

PublicKeyBlock read_public_key_block(const HeaderReader& r, const HeaderGeometry& g, size_t at) {
    size_t coordinate_len = g.key_coordinate_len;
    // With no coordinate length in the geometry, 32 and then 48 are tried. At offset 256, a
    // 48-byte coordinate puts X||Y at 256..352 and the CRC at 352..356. When neither matches, 32
    // stays and crc_of below still throws if even that block is cut off.
    if (coordinate_len == 0) {
        coordinate_len = 32;
        for (size_t candidate : std::array<size_t, 2>{32, 48})
            if (crc_matches(r, at, at + 2 * candidate)) {
                coordinate_len = candidate;
                break;
            }
    }
    PublicKeyBlock block;
    block.coordinates = {at, 2 * coordinate_len};
    block.crc = r.crc_of(at, block.coordinates.end(), "public key block");
    return block;
}

SignatureBlock read_signature_block(const HeaderReader& r, size_t at) {
    SignatureBlock block;
    block.offset = at;
    uint32_t length = r.u32(at, "signature block length");
    // The whole block (4-byte length, N signature bytes, 4-byte CRC) is required before N is used,
    // so a huge length field fails as a cut-off; size_t{length} widens before the sum.
    r.require(at, kSignatureLengthLen + size_t{length} + kBlockCrcLen, "signature block");
    block.signature = {at + kSignatureLengthLen, length};
    block.crc = r.crc_of(at, block.signature.end(), "signature block");
    return block;
}

}  // namespace

bool has_boot_magic(ByteView data) {
    return has_text_at(data, 0, kBootMagicQxnp) || has_text_at(data, 0, kBootMagicQxap);
}

Bytes refresh_flash_config_crc(std::span<uint8_t> image) {
    return refresh_crc(image, kFlashCfgStart, kFlashCfgCrcAt, "flash configuration");
}

Bytes refresh_clock_config_crc(std::span<uint8_t> image, const HeaderGeometry& g) {
    return refresh_crc(image, kClockCfgStart, g.clock_cfg_end, "clock configuration");
}

Bytes refresh_header_crc(std::span<uint8_t> image, size_t header_len) {
    // header_len counts the CRC itself: 256 gives a CRC over 0..252 stored at 252..256.
    return refresh_crc(image, 0, header_len - kBlockCrcLen, "boot header");
}

void clear_config_magics(std::span<uint8_t> image) {
    write_u32_le(image, kClockCfgMagicAt, 0, "clock configuration magic");
    write_u32_le(image, kFlashCfgMagicAt, 0, "flash configuration magic");
}

uint32_t read_image_offset(ByteView image, const HeaderGeometry& g) {
    return read_u32_le(image, g.image_offset_at, "boot header image offset");
}

uint32_t read_xip_address(ByteView image, const HeaderGeometry& g) {
    return read_u32_le(image, g.xip_at, "boot header xip_addr");
}

bool hash_ignore_set(ByteView image, const HeaderGeometry& g) {
    return (get_bytes(image, g.hash_cfg_at, 1, "boot header")[0] & kHashIgnoreBit) != 0;
}

void clear_hash_ignore(std::span<uint8_t> image, const HeaderGeometry& g) {
    byte_at(image, g.hash_cfg_at, "boot header hash configuration") &= static_cast<uint8_t>(~kHashIgnoreBit);
}

void write_image_length(std::span<uint8_t> image, const HeaderGeometry& g, uint32_t length) {
    write_u32_le(image, g.image_length_at, length, "boot header image length");
}

void write_signature_type(std::span<uint8_t> image, const HeaderGeometry& g, int type, FlagWriting how) {
    uint8_t& flags = byte_at(image, g.flags_at, "boot header flags");
    // The mode comes from `how`, not from the geometry; the type is masked to bits 0-1 either way.
    if (how == FlagWriting::replace) flags &= static_cast<uint8_t>(~kSignatureTypeBits);
    flags |= static_cast<uint8_t>(type & kSignatureTypeBits);
}

void write_encryption_type(std::span<uint8_t> image, const HeaderGeometry& g, int aes_type, bool xts) {
    uint8_t& flags = byte_at(image, g.flags_at, "boot header flags");
    // aes_type 2 gives (2 << 2) & 0x0C = 0x08. Under or_in only these bits are OR-ed in, and `xts`
    // is ignored.
    const uint8_t type_bits = static_cast<uint8_t>((aes_type << kAesTypeShift) & kAesTypeBits);
    if (g.flag_writing == FlagWriting::replace)
        flags = static_cast<uint8_t>((flags & ~kAesTypeBits) | type_bits | (xts ? 1 << kXtsModeShift : 0));
    else
        flags |= type_bits;
}

void write_image_hash(Bytes& image, const HeaderGeometry& g, ByteView hash, bool enlarge) {
    // The hash field always gets the first 32 bytes; any hash size other than 48 stops after that.
    put_bytes(image, g.hash_at, hash.first(std::min(hash.size(), kImageHashLen)), "image hash");
    if (hash.size() != kWideImageHashLen) return;
    if (!enlarge) {
        // For the later family, bytes 32..48 of the hash go to 256..272.
        put_bytes(image, g.header_len, hash.subspan(kImageHashLen), "image hash");
        return;
    }
    const size_t field_end = g.hash_at + kImageHashLen;
    // With hash_at 136, field_end is 168; the image must hold at least 4080 bytes, and field_end
    // must not pass 4064.
    if (image.size() < kEnlargedHeaderDropAt || field_end > kEnlargedHeaderDropAt - kHashTailLen)
        fail("image hash: an enlarged header needs an image of " + std::to_string(kEnlargedHeaderDropAt) +
             " bytes or more");
    // The image is rebuilt at the same size: bytes before hash_at, the 48 hash bytes, the old
    // 168..4064 now at 184..4080, then everything from 4080 on. The old 4064..4080 is dropped.
    Bytes out;
    out.reserve(image.size());
    out.insert(out.end(), image.begin(), image.begin() + static_cast<std::ptrdiff_t>(g.hash_at));
    append(out, hash);
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(field_end),
               image.begin() + static_cast<std::ptrdiff_t>(kEnlargedHeaderDropAt - kHashTailLen));
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(kEnlargedHeaderDropAt), image.end());
    image = std::move(out);
}

Bytes make_public_key_block(ByteView coordinates) {
    Bytes block(coordinates.begin(), coordinates.end());
    append(block, crc32_le_bytes(coordinates));
    return block;
}

Bytes make_signature_block(ByteView signature) {
    // The CRC is taken over the block built so far, the length and the signature, which is what
    // read_signature_block checks.
    Bytes block = pack_u32_le(static_cast<long long>(signature.size()));
    append(block, signature);
    append(block, crc32_le_bytes(block));
    return block;
}

Bytes make_iv_block(ByteView stored) {
    Bytes block(stored.begin(), stored.end());
    append(block, crc32_le_bytes(stored));
    return block;
}

Bytes stored_iv(ByteView iv, bool xts) {
    // A 16-byte XTS IV becomes bytes 12..16 followed by 0..12. Non-XTS IVs and IVs shorter than
    // four bytes are copied unchanged.
    if (!xts || iv.size() < 4) return Bytes(iv.begin(), iv.end());
    Bytes out(iv.end() - 4, iv.end());
    out.insert(out.end(), iv.begin(), iv.end() - 4);
    return out;
}

// The tag sits at at+4, where the data length goes once refresh_segment_header has run.
bool has_segment_tag(ByteView image, size_t at) { return has_text_at(image, at + 4, kSegmentTag); }

bool segment_header_crc_valid(ByteView image, size_t at) {
    // A segment header cut off by the end of the image reads as invalid instead of failing.
    return image.size() >= at + kSegmentHeaderLen &&
           crc32_of(image.subspan(at, 12)) == read_u32_le(image, at + 12);
}

void refresh_segment_header(std::span<uint8_t> segment_header, ByteView data) {
    // Length and data CRC are written before the self-CRC over bytes 0..12 is computed, so it
    // covers them; the load address at 0..4 is left as it is.
    write_u32_le(segment_header, 4, static_cast<uint32_t>(data.size()), "segment header");
    put_bytes(segment_header, 8, crc32_le_bytes(data), "segment header");
    put_bytes(segment_header, 12, crc32_le_bytes(ByteView(segment_header.data(), 12)), "segment header");
}

namespace {

// Fills `h` part by part; a part cut off by the end of the data throws and
// leaves what was read before it in `h`.
void read_boot_header_into(BootHeader& h, ByteView data, const HeaderGeometry& g, std::string_view what) {
    HeaderReader r(data, what);
    // Data shorter than the geometry's header throws before any field is set. The flag and
    // hash-configuration bytes lie inside the header in both geometries, so they are indexed
    // directly below.
    r.require(0, g.header_len, "boot header");
    h.magic.assign(data.begin(), data.begin() + 4);
    h.magic_known = has_boot_magic(data);

    const size_t crc_at = g.header_len - kBlockCrcLen;
    h.header_crc = r.crc_of(0, crc_at, "boot header");
    // Later family: when the CRC at 252 fails but one over 0..268 stored at 268..272 matches, the
    // header is taken as enlarged, 272 bytes long.
    if (g.wide_hash == WideHash::enlarge_header && !h.header_crc.ok() && crc_matches(r, 0, crc_at + kHashTailLen)) {
        h.enlarged = true;
        h.header_crc = r.crc_of(0, crc_at + kHashTailLen, "boot header");
    }
    h.length = g.header_len + (h.enlarged ? kHashTailLen : 0);

    h.flash_config_crc = r.crc_of(kFlashCfgStart, kFlashCfgCrcAt, "flash configuration");
    h.clock_config_crc = r.crc_of(kClockCfgStart, g.clock_cfg_end, "clock configuration");
    h.flags = data[g.flags_at];
    h.signature_type = h.flags & kSignatureTypeBits;
    h.aes_type = (h.flags & kAesTypeBits) >> kAesTypeShift;
    // Only replace geometries have the XTS bit; under or_in bit 6 is not read.
    h.xts = g.flag_writing == FlagWriting::replace && (h.flags >> kXtsModeShift & 1) != 0;
    const uint8_t hash_cfg = data[g.hash_cfg_at];
    h.header_crc_ignored = (hash_cfg & kHeaderCrcIgnoreBit) != 0;
    h.hash_ignored = (hash_cfg & kHashIgnoreBit) != 0;
    h.image_offset = r.u32(g.image_offset_at, "image offset");
    h.image_length = r.u32(g.image_length_at, "image length");
    // Fields behind the hash field moved 16 bytes on in an enlarged header.
    const size_t shift = h.enlarged && g.xip_at >= g.hash_at + kImageHashLen ? kHashTailLen : 0;
    h.xip_address = r.u32(g.xip_at + shift, "xip_addr");

    size_t blocks_at = h.length;
    const size_t hash_len = h.enlarged ? kWideImageHashLen : kImageHashLen;
    r.require(g.hash_at, hash_len, "image hash");
    h.image_hash.assign(data.begin() + static_cast<std::ptrdiff_t>(g.hash_at),
                        data.begin() + static_cast<std::ptrdiff_t>(g.hash_at + hash_len));
    // image_hash holds at least 32 bytes here, so reading its first u32 stays in range.
    h.hash_not_calculated = read_u32_le(h.image_hash, 0) == kNoHashMarker;
    if (g.wide_hash == WideHash::split && h.signature_type == 2) {
        // Later family: the tail is 256..272, image_hash grows to 48 bytes, and the blocks then
        // start at 272.
        r.require(h.length, kHashTailLen, "image hash tail");
        h.hash_tail = ByteRange{h.length, kHashTailLen};
        append(h.image_hash, h.hash_tail->of(data));
        blocks_at += kHashTailLen;
    }

    if (h.signature_type != 0) {
        // The signature block starts where the key block ends, X||Y plus its CRC.
        h.public_key = read_public_key_block(r, g, blocks_at);
        h.signature = read_signature_block(r, h.public_key->end());
        blocks_at = h.signature->end();
    }
    if (h.aes_type != 0) {
        IvBlock iv;
        // The IV block follows whatever came before; the CRC sits at blocks_at+16 and covers only
        // the 16 IV bytes.
        iv.iv = {blocks_at, kIvLen};
        iv.crc = r.crc_of(blocks_at, blocks_at + kIvLen, "IV block");
        h.iv = iv;
        blocks_at += kIvBlockLen;
    }
    // With no blocks, this is just the header length.
    h.blocks_end = blocks_at;
}

}  // namespace

BootHeader read_boot_header(ByteView data, const HeaderGeometry& g, std::string_view what) {
    BootHeader h;
    read_boot_header_into(h, data, g, what);
    return h;
}

PartialBootHeader read_boot_header_partial(ByteView data, const HeaderGeometry& g, std::string_view what) {
    PartialBootHeader p;
    try {
        // Only Error is caught; what read_boot_header_into set before the throw stays in p.header.
        read_boot_header_into(p.header, data, g, what);
    } catch (const Error& e) {
        p.cut_off = e.what();
    }
    return p;
}

}  // namespace qm
