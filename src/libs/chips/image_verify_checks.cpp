// The structural checks of an image: header, bounds, hash, signature.
#include <fmt/format.h>

#include <algorithm>

#include "libs/chips/image.h"
#include "libs/chips/image_sign.h"
#include "libs/chips/image_verify_run.h"
#include "libs/core/ciphers.h"
#include "libs/keys/ec_verify.h"

namespace qm {

namespace {

// The value is zero-padded to ten characters with its prefix, so 0x2000 becomes "0x00002000".
std::string hex32(uint32_t v) { return fmt::format("{:#010x}", v); }
std::string span_text(size_t from, size_t to) { return fmt::format("{}..{}", from, to); }
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// This is the same rule as in the verifier: the whole IV block must fit, and its stored CRC must
// match its first kIvLen bytes.
bool iv_crc_at(ByteView image, size_t at) {
    return at + kIvBlockLen <= image.size() && crc32_of(image.subspan(at, kIvLen)) == read_u32_le(image, at + kIvLen);
}

// The segment header starts where the header blocks end. The word at +4 is the data length, the
// word at +8 is the data CRC, and the word at +12 is the CRC of the first 12 header bytes. When
// the header is incomplete, expected reads "valid" and found reads "cut off".
void check_ram_segment(VerifyRun& v) {
    const size_t at = v.layout.blocks_end;
    const ByteView image = v.image;
    const bool seg_ok = segment_header_crc_valid(image, at);
    v.pass_or_fail(seg_ok, "segment_header_crc", fmt::format("segment header CRC at {}..{}", at + 12, at + 16),
                   seg_ok || at + 12 > image.size() ? "valid" : crc_hex(crc32_of(clamped_view(image, at, at + 12))),
                   at + kSegmentHeaderLen <= image.size() ? crc_hex(read_u32_le(image, at + 12)) : "cut off");
    // The length and data CRC are read only from a complete segment header. The data runs to the
    // end of the file, so any bytes after the segment make the length check fail.
    if (at + kSegmentHeaderLen > image.size()) return;
    ByteView seg_data = image.subspan(at + kSegmentHeaderLen);
    v.pass_or_fail(read_u32_le(image, at + 4) == seg_data.size(), "segment_data_length",
                   fmt::format("segment data length at {}..{}", at + 4, at + 8), std::to_string(seg_data.size()),
                   std::to_string(read_u32_le(image, at + 4)));
    v.pass_or_fail(read_u32_le(image, at + 8) == crc32_of(seg_data), "segment_data_crc",
                   fmt::format("segment data CRC at {}..{}", at + 8, at + 12), crc_hex(crc32_of(seg_data)),
                   crc_hex(read_u32_le(image, at + 8)));
}

}  // namespace

std::string hex_or_none(ByteView b) { return b.empty() ? "(none)" : bytes_to_hex(b); }
// The CRC is shown as its stored little-endian bytes, so 0x12345678 becomes "78563412".
std::string crc_hex(uint32_t v) { return bytes_to_hex(pack_u32_le(v)); }

// Checks are appended in call order, and the report keeps that order.
void VerifyRun::pass_or_fail(bool ok, std::string id, std::string field, std::string expected, std::string found,
                             std::string note) {
    rep.checks.push_back({std::move(id), std::move(field), ok ? CheckStatus::pass : CheckStatus::fail,
                          std::move(expected), std::move(found), std::move(note)});
}

// This is for skipped or not_checked results, which have no expected or found value.
void VerifyRun::status(CheckStatus s, std::string id, std::string field, std::string note) {
    rep.checks.push_back({std::move(id), std::move(field), s, {}, {}, std::move(note)});
}

void VerifyRun::crc(std::string id, std::string field, const CrcCheck& c, std::string note) {
    pass_or_fail(c.ok(), std::move(id), std::move(field), crc_hex(c.computed), crc_hex(c.stored), std::move(note));
}

void check_header(VerifyRun& v) {
    const BootHeader& h = v.header();
    const HeaderGeometry& g = v.g;
    v.pass_or_fail(h.magic_known, "magic", "magic at 0..4", "QXNP or QXAP", bytes_to_hex(v.image.first(4)));
    v.crc("flash_config_crc", "flash configuration CRC at 96..100 over 12..96", h.flash_config_crc);
    v.crc("clock_config_crc",
          fmt::format("clock configuration CRC at {}..{} over 104..{}", g.clock_cfg_end, g.clock_cfg_end + 4,
                      g.clock_cfg_end),
          h.clock_config_crc);
    // The ignore bit leaves the pass or fail unchanged and only adds a note.
    v.crc("header_crc", fmt::format("boot header CRC at {}..{} over 0..{}", h.length - 4, h.length, h.length - 4),
          h.header_crc, h.header_crc_ignored ? "the header CRC ignore bit is set: the boot ROM skips this check" : "");
    // The partial header read records where the blocks were cut off, and that text is the found
    // value.
    v.pass_or_fail(!v.partial.cut_off, "header_blocks", fmt::format("header blocks from {} (flags {:#04x})", h.length, h.flags),
                   "inside the image", v.partial.cut_off ? *v.partial.cut_off : "inside the image");
    ImageSummary& s = v.rep.image;
    // A signed image's key comes from its public key block, and an unsigned one's from the bare
    // key that find_layout found. check_signature takes the curve and the key hash from
    // s.public_key.
    if (h.public_key && h.signature) {
        v.crc("public_key_block_crc",
              fmt::format("public key block CRC at {}..{}", h.public_key->coordinates.end(), h.public_key->end()),
              h.public_key->crc);
        v.crc("signature_block_crc",
              fmt::format("signature block CRC at {}..{}", h.signature->signature.end(), h.signature->end()),
              h.signature->crc);
        const ByteView key = h.public_key->coordinates.of(v.image);
        s.public_key = Bytes(key.begin(), key.end());
    } else if (v.layout.bare_key) {
        const ByteView key = v.layout.bare_key->of(v.image);
        s.public_key = Bytes(key.begin(), key.end());
    }
    // The IV block is checked wherever the layout put it. If the block is cut off, the expected
    // CRC covers only the bytes present and the found value is 0.
    if (const auto at = v.layout.iv_at)
        v.pass_or_fail(iv_crc_at(v.image, *at), "iv_block_crc",
                       fmt::format("IV block CRC at {}..{}", *at + kIvLen, *at + kIvBlockLen),
                       crc_hex(crc32_of(clamped_view(v.image, *at, *at + kIvLen))),
                       crc_hex(*at + kIvBlockLen <= v.image.size() ? read_u32_le(v.image, *at + kIvLen) : 0));
}

void check_data_bounds(VerifyRun& v) {
    const BootHeader& h = v.header();
    const HeaderGeometry& g = v.g;
    const ByteView image = v.image;
    const std::string length_field = fmt::format("image length at {}..{}", g.image_length_at, g.image_length_at + 4);
    if (!v.ram) {
        // A flash image's data must start behind the header blocks and inside the file.
        const bool offset_ok = h.image_offset >= v.layout.blocks_end && h.image_offset <= image.size();
        v.pass_or_fail(offset_ok, "image_offset", fmt::format("image offset at {}..{}", g.image_offset_at, g.image_offset_at + 4),
                       fmt::format("{} to {} (behind the header blocks, inside the file)",
                                   hex32(static_cast<uint32_t>(v.layout.blocks_end)), hex32(static_cast<uint32_t>(image.size()))),
                       hex32(h.image_offset));
        // The sum is taken in 64 bits so offset plus length cannot wrap. With offset 0x2000 and
        // length 0x1000 in a 0x2800-byte file, the end is 0x3000, so the check fails with the
        // expectation "2048 or less".
        const uint64_t end = uint64_t{h.image_offset} + h.image_length;
        v.pass_or_fail(end <= image.size(), "image_length", length_field,
                       fmt::format("{} or less (image offset {} + length within the {}-byte file)",
                                   image.size() - std::min<size_t>(h.image_offset, image.size()), hex32(h.image_offset),
                                   image.size()),
                       std::to_string(h.image_length));
        // The data is clamped, so later hashing sees only bytes that exist.
        v.data = clamped_view(image, h.image_offset, end);
        v.data_from = std::min<size_t>(h.image_offset, image.size());
    } else {
        // A RAM image always passes its length check. Its data runs from the end of the blocks to
        // the end of the file.
        v.pass_or_fail(true, "image_length", length_field, "1 (RAM image)", std::to_string(h.image_length));
        v.data = clamped_view(image, v.layout.blocks_end, image.size());
        v.data_from = std::min(v.layout.blocks_end, image.size());
        if (h.aes_type == 0) check_ram_segment(v);
    }
    // The IV block goes in before the data. check_image_hash and check_signature both digest these
    // parts in this order.
    if (v.layout.iv_at) v.hash_input.push_back(clamped_view(image, *v.layout.iv_at, *v.layout.iv_at + kIvBlockLen));
    v.hash_input.push_back(v.data);
    v.rep.image.hashed_from = v.data_from;
    v.rep.image.hashed_to = v.data_from + v.data.size();
}

void check_image_hash(VerifyRun& v) {
    const BootHeader& h = v.header();
    const HeaderGeometry& g = v.g;
    ImageSummary& s = v.rep.image;
    // The digest: SHA-384 where the header keeps a 48-byte hash. An unsigned
    // image of qm520/qm530 made with --secp384r1 keeps its tail behind the
    // header without saying so in the flags.
    v.sha384 = h.image_hash.size() == kWideImageHashLen;
    Bytes stored_hash = h.image_hash;
    Bytes computed = image_digest(v.hash_input, v.sha384);
    // This applies to a split-hash chip with an unsigned image whose SHA-256 does not match.
    // SHA-384 is tried next; if its first kImageHashLen bytes match and the 16-byte tail fits
    // behind the header, the check switches to SHA-384 and the tail is appended to the stored
    // hash.
    if (!v.sha384 && g.wide_hash == WideHash::split && h.signature_type == 0 && !same(computed, stored_hash)) {
        Bytes wide = image_digest(v.hash_input, true);
        if (same(ByteView(wide).first(kImageHashLen), stored_hash) && h.length + kHashTailLen <= v.image.size()) {
            v.sha384 = true;
            computed = wide;
            append(stored_hash, v.image.subspan(h.length, kHashTailLen));
        }
    }
    s.hash_algorithm = v.sha384 ? "SHA-384" : "SHA-256";
    // A second range is named only for a 48-byte hash in a header that is not enlarged, where the
    // tail sits behind the header.
    const std::string field =
        fmt::format("image hash at {}..{}{}", g.hash_at, g.hash_at + std::min(stored_hash.size(), kWideImageHashLen),
                    stored_hash.size() == kWideImageHashLen && !h.enlarged
                        ? fmt::format(" and {}..{}", h.length, h.length + kHashTailLen)
                        : "");
    // Both skips leave hash_checked false. Only the last branch sets it.
    if (h.hash_not_calculated) {
        v.status(CheckStatus::skipped, "image_hash", field,
                 "the hash field holds the no-hash marker 0xdeadbeef: no hash is checked");
    } else if (h.hash_ignored) {
        v.status(CheckStatus::skipped, "image_hash", field, "the hash-ignore bit is set: the boot ROM checks no hash");
    } else {
        v.hash_checked = true;
        const std::string over = v.layout.iv_at ? fmt::format("the IV block and bytes {}", span_text(s.hashed_from, s.hashed_to))
                                                : "bytes " + span_text(s.hashed_from, s.hashed_to);
        v.pass_or_fail(same(computed, stored_hash), "image_hash", field, fmt::format("{} of {}", hex_or_none(computed), over),
                       hex_or_none(stored_hash));
    }
}

void check_signature(VerifyRun& v) {
    const BootHeader& h = v.header();
    ImageSummary& s = v.rep.image;
    // The curve is judged from the key's length in bytes and is empty when the length fits no
    // curve.
    const std::string curve = curve_of_coordinates(s.public_key.size());
    const std::string type_field = fmt::format("signature type at byte {} bits 0-1", v.g.flags_at);
    if (h.signature_type != 0) {
        s.signature = (curve.empty() ? "unknown curve" : curve) + "/" + s.hash_algorithm;
        if (h.public_key && h.signature) {
            // The signature covers the same parts as the hash and uses the digest that
            // check_image_hash chose, so a wrong choice of hash also fails here.
            const SignatureCheck sig = verify_ecdsa(h.public_key->coordinates.of(v.image), v.hash_input,
                                                    v.sha384 ? SignatureDigest::sha384 : SignatureDigest::sha256,
                                                    h.signature->signature.of(v.image));
            v.signature_valid = sig.ok;
            s.own_key_signature = sig.ok ? "valid" : "invalid: " + sig.reason;
            v.pass_or_fail(sig.ok, "signature",
                           fmt::format("signature at {}..{}", h.signature->signature.offset, h.signature->signature.end()),
                           fmt::format("an ECDSA {} signature over the hashed bytes by the image's public key", s.signature),
                           sig.ok ? "valid" : sig.reason);
        } else {
            s.own_key_signature = "cut off";
            v.pass_or_fail(false, "signature", "signature block", "present", "cut off");
        }
    } else {
        s.signature = v.layout.bare_key ? "public key only (not signed)" : "none";
        // An unsigned image fails when any anchor was given and is otherwise only skipped.
        if (v.options.anchor_given())
            v.pass_or_fail(false, "signature", type_field, "a signed image (an anchor of trust was given)",
                           "signature type 0: not signed");
        else
            v.status(CheckStatus::skipped, "signature", type_field, "the image is not signed");
    }
    // The key hash uses the image's digest, whether the key is signed or bare.
    if (!s.public_key.empty()) s.public_key_hash = image_digest(s.public_key, v.sha384);
}

}  // namespace qm
