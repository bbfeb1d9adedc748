#include "libs/chips/image_verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "libs/chips/efuse_describe.h"
#include "libs/chips/image.h"
#include "libs/chips/image_sign.h"
#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/keys/ec_verify.h"

namespace qm {

namespace {

std::string hx(ByteView b) { return b.empty() ? "(none)" : bytes_to_hex(b); }
std::string hex32(uint32_t v) { return fmt::format("{:#010x}", v); }
std::string span_text(size_t from, size_t to) { return fmt::format("{}..{}", from, to); }
std::string crc_text(uint32_t v) { return bytes_to_hex(pack_u32_le(v)); }

bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

class Checks {
public:
    explicit Checks(std::vector<VerifyCheck>& out) : out_(out) {}
    void check(bool ok, std::string id, std::string field, std::string expected, std::string found,
               std::string note = {}) {
        out_.push_back({std::move(id), std::move(field), ok ? CheckStatus::pass : CheckStatus::fail,
                        std::move(expected), std::move(found), std::move(note)});
    }
    void skip(std::string id, std::string field, std::string note) {
        out_.push_back({std::move(id), std::move(field), CheckStatus::skipped, {}, {}, std::move(note)});
    }
    void crc(std::string id, std::string field, const CrcCheck& c, std::string note = {}) {
        check(c.ok(), std::move(id), std::move(field), crc_text(c.computed), crc_text(c.stored), std::move(note));
    }

private:
    std::vector<VerifyCheck>& out_;
};

std::string aes_name(int aes_type, bool xts, bool flash) {
    if (aes_type == 0) return "none";
    const int bits = aes_type == 1 ? 128 : aes_type == 2 ? 256 : 192;
    return fmt::format("AES-{}-{}", bits, xts ? "XTS" : flash ? "CTR" : "CBC");
}

// Key length an AES type takes (XTS: two AES-128 keys).
size_t key_length_for(int aes_type, bool xts) {
    if (xts) return 32;
    return aes_type == 1 ? 16 : aes_type == 2 ? 32 : 24;
}

// Where the stream starts and the IV block stands once a bare public key (a
// public key given without a private key: no CRC, no trace in the header)
// is taken into account.
struct Layout {
    size_t blocks_end = 0;
    std::optional<size_t> iv_at;
    std::optional<ByteRange> bare_key;
};

bool iv_crc_at(ByteView image, size_t at) {
    return at + kIvBlockLen <= image.size() && crc32_of(image.subspan(at, kIvLen)) == read_u32_le(image, at + kIvLen);
}

Layout find_layout(ByteView image, const BootHeader& h, const HeaderGeometry& g, bool ram) {
    Layout l;
    // Blocks cut off by the end of the image count from the header's end.
    l.blocks_end = std::max(h.blocks_end, h.length);
    if (h.iv) l.iv_at = h.iv->iv.offset;
    if (h.signature_type != 0) return l;
    // Candidates: the key alone, or behind the 16 bytes kept for a hash tail.
    const std::array<std::pair<size_t, size_t>, 4> shapes = {{{0, 64}, {0, 96}, {kHashTailLen, 64}, {kHashTailLen, 96}}};
    const size_t base = h.length;
    if (h.aes_type != 0 && h.iv && !h.iv->crc.ok()) {
        for (auto [tail, key] : shapes)
            if (iv_crc_at(image, base + tail + key)) {
                l.iv_at = base + tail + key;
                l.bare_key = ByteRange{base + tail, key};
                l.blocks_end = base + tail + key + kIvBlockLen;
                return l;
            }
    } else if (h.aes_type == 0 && ram && !segment_header_crc_valid(image, base)) {
        for (auto [tail, key] : shapes)
            if (segment_header_crc_valid(image, base + tail + key)) {
                l.bare_key = ByteRange{base + tail, key};
                l.blocks_end = base + tail + key;
                return l;
            }
    }
    (void)g;
    return l;
}

}  // namespace

std::string_view check_status_name(CheckStatus s) {
    switch (s) {
        case CheckStatus::pass: return "pass";
        case CheckStatus::fail: return "fail";
        case CheckStatus::skipped: return "skipped";
    }
    return "fail";
}

bool ImageVerifyReport::passed() const { return failures() == 0; }

size_t ImageVerifyReport::failures() const {
    return static_cast<size_t>(std::count_if(checks.begin(), checks.end(),
                                             [](const VerifyCheck& c) { return c.status == CheckStatus::fail; }));
}

ImageVerifyReport verify_image(const Chip& chip, ByteView image, const ImageVerifyOptions& options,
                               std::string_view name) {
    ImageVerifyReport rep;
    rep.name = std::string(name);
    rep.chip = std::string(chip.name);
    rep.size = image.size();
    Checks c(rep.checks);
    const HeaderGeometry& g = boot_header_geometry(chip);
    ImageSummary& s = rep.image;

    if (image.size() < g.header_len) {
        c.check(false, "header_length", "boot header at 0.." + std::to_string(g.header_len),
                fmt::format("{} bytes or more", g.header_len), fmt::format("{} bytes", image.size()));
        if (!image.empty()) rep.unguarded.push_back({0, image.size(), "the whole file (no boot header)"});
        return rep;
    }
    const PartialBootHeader partial = read_boot_header_partial(image, g, name);
    const BootHeader& h = partial.header;
    s.header_read = true;
    s.magic = h.magic;
    s.header_length = h.length;
    s.enlarged_header = h.enlarged;
    s.signature_type = h.signature_type;
    s.aes_type = h.aes_type;
    s.header_crc_ignored = h.header_crc_ignored;
    s.hash_ignored = h.hash_ignored;
    s.image_offset = h.image_offset;
    s.image_length = h.image_length;
    s.xip_address = h.xip_address;
    s.image_hash = h.image_hash;

    // A RAM image has both configuration magics cleared and the image length 1.
    const bool ram = read_u32_le(image, kFlashCfgMagicAt) == 0 && read_u32_le(image, kClockCfgMagicAt) == 0 &&
                     h.image_length == 1;
    s.kind = ram ? "RAM" : "flash";
    s.encryption = aes_name(h.aes_type, h.xts, !ram);

    c.check(h.magic_known, "magic", "magic at 0..4", "QXNP or QXAP", bytes_to_hex(image.first(4)));
    c.crc("flash_config_crc", "flash configuration CRC at 96..100 over 12..96", h.flash_config_crc);
    c.crc("clock_config_crc",
          fmt::format("clock configuration CRC at {}..{} over 104..{}", g.clock_cfg_end, g.clock_cfg_end + 4,
                      g.clock_cfg_end),
          h.clock_config_crc);
    c.crc("header_crc",
          fmt::format("boot header CRC at {}..{} over 0..{}", h.length - 4, h.length, h.length - 4), h.header_crc,
          h.header_crc_ignored ? "the header CRC ignore bit is set: the boot ROM skips this check" : "");
    c.check(!partial.cut_off, "header_blocks",
            fmt::format("header blocks from {} (flags {:#04x})", h.length, h.flags), "inside the image",
            partial.cut_off ? *partial.cut_off : "inside the image");

    const Layout layout = find_layout(image, h, g, ram);
    if (h.public_key && h.signature) {
        c.crc("public_key_block_crc",
              fmt::format("public key block CRC at {}..{}", h.public_key->coordinates.end(), h.public_key->end()),
              h.public_key->crc);
        c.crc("signature_block_crc",
              fmt::format("signature block CRC at {}..{}", h.signature->signature.end(), h.signature->end()),
              h.signature->crc);
        s.public_key = Bytes(h.public_key->coordinates.of(image).begin(), h.public_key->coordinates.of(image).end());
    } else if (layout.bare_key) {
        s.public_key = Bytes(layout.bare_key->of(image).begin(), layout.bare_key->of(image).end());
    }
    if (layout.iv_at)
        c.check(iv_crc_at(image, *layout.iv_at), "iv_block_crc",
                fmt::format("IV block CRC at {}..{}", *layout.iv_at + kIvLen, *layout.iv_at + kIvBlockLen),
                crc_text(crc32_of(clamped_view(image, *layout.iv_at, *layout.iv_at + kIvLen))),
                crc_text(*layout.iv_at + kIvBlockLen <= image.size() ? read_u32_le(image, *layout.iv_at + kIvLen) : 0));

    // Image offset and length; the bytes hashed.
    ByteView data;
    size_t data_from = 0;
    if (!ram) {
        const bool offset_ok = h.image_offset >= layout.blocks_end && h.image_offset <= image.size();
        c.check(offset_ok, "image_offset", fmt::format("image offset at {}..{}", g.image_offset_at, g.image_offset_at + 4),
                fmt::format("{} to {} (behind the header blocks, inside the file)", hex32(static_cast<uint32_t>(layout.blocks_end)),
                            hex32(static_cast<uint32_t>(image.size()))),
                hex32(h.image_offset));
        const uint64_t end = uint64_t{h.image_offset} + h.image_length;
        c.check(end <= image.size(), "image_length",
                fmt::format("image length at {}..{}", g.image_length_at, g.image_length_at + 4),
                fmt::format("{} or less (image offset {} + length within the {}-byte file)",
                            image.size() - std::min<size_t>(h.image_offset, image.size()), hex32(h.image_offset),
                            image.size()),
                std::to_string(h.image_length));
        data = clamped_view(image, h.image_offset, end);
        data_from = std::min<size_t>(h.image_offset, image.size());
    } else {
        c.check(true, "image_length", fmt::format("image length at {}..{}", g.image_length_at, g.image_length_at + 4),
                "1 (RAM image)", std::to_string(h.image_length));
        data = clamped_view(image, layout.blocks_end, image.size());
        data_from = std::min(layout.blocks_end, image.size());
        if (h.aes_type == 0) {
            const size_t at = layout.blocks_end;
            const bool seg_ok = segment_header_crc_valid(image, at);
            c.check(seg_ok, "segment_header_crc", fmt::format("segment header CRC at {}..{}", at + 12, at + 16),
                    seg_ok || at + 12 > image.size() ? "valid" : crc_text(crc32_of(clamped_view(image, at, at + 12))),
                    at + kSegmentHeaderLen <= image.size() ? crc_text(read_u32_le(image, at + 12)) : "cut off");
            if (at + kSegmentHeaderLen <= image.size()) {
                ByteView seg_data = image.subspan(at + kSegmentHeaderLen);
                c.check(read_u32_le(image, at + 4) == seg_data.size(), "segment_data_length",
                        fmt::format("segment data length at {}..{}", at + 4, at + 8), std::to_string(seg_data.size()),
                        std::to_string(read_u32_le(image, at + 4)));
                c.check(read_u32_le(image, at + 8) == crc32_of(seg_data), "segment_data_crc",
                        fmt::format("segment data CRC at {}..{}", at + 8, at + 12), crc_text(crc32_of(seg_data)),
                        crc_text(read_u32_le(image, at + 8)));
            }
        }
    }

    Bytes hash_input;
    if (layout.iv_at) append(hash_input, clamped_view(image, *layout.iv_at, *layout.iv_at + kIvBlockLen));
    append(hash_input, data);
    s.hashed_from = data_from;
    s.hashed_to = data_from + data.size();

    // The digest: SHA-384 where the header keeps a 48-byte hash. An unsigned
    // image of qm520/qm530 made with --secp384r1 keeps its tail behind the
    // header without saying so in the flags.
    bool sha384 = h.image_hash.size() == kWideImageHashLen;
    Bytes stored_hash = h.image_hash;
    Bytes computed = image_digest(hash_input, sha384);
    if (!sha384 && g.wide_hash == WideHash::split && h.signature_type == 0 && !same(computed, stored_hash)) {
        Bytes wide = image_digest(hash_input, true);
        if (same(ByteView(wide).first(kImageHashLen), stored_hash) && h.length + kHashTailLen <= image.size()) {
            sha384 = true;
            computed = wide;
            append(stored_hash, image.subspan(h.length, kHashTailLen));
        }
    }
    s.hash_algorithm = sha384 ? "SHA-384" : "SHA-256";
    const std::string hash_field =
        fmt::format("image hash at {}..{}{}", g.hash_at, g.hash_at + std::min(stored_hash.size(), kWideImageHashLen),
                    stored_hash.size() == kWideImageHashLen && !h.enlarged
                        ? fmt::format(" and {}..{}", h.length, h.length + kHashTailLen)
                        : "");
    bool hash_checked = false;
    if (h.hash_not_calculated) {
        c.skip("image_hash", hash_field, "the hash field holds the no-hash marker 0xdeadbeef: no hash is checked");
    } else if (h.hash_ignored) {
        c.skip("image_hash", hash_field, "the hash-ignore bit is set: the boot ROM checks no hash");
    } else {
        hash_checked = true;
        c.check(same(computed, stored_hash), "image_hash", hash_field,
                fmt::format("{} of {}", hx(computed),
                            layout.iv_at ? fmt::format("the IV block and bytes {}", span_text(s.hashed_from, s.hashed_to))
                                         : "bytes " + span_text(s.hashed_from, s.hashed_to)),
                hx(stored_hash));
    }

    // Signature.
    const bool anchors = options.trusted_public_key || options.efuse || options.efuse_problem;
    bool signature_checked = false;
    const std::string curve = curve_of_coordinates(s.public_key.size());
    if (h.signature_type != 0) {
        s.signature = (curve.empty() ? "unknown curve" : curve) + "/" + s.hash_algorithm;
        if (h.public_key && h.signature) {
            const SignatureCheck sig = verify_ecdsa(h.public_key->coordinates.of(image), hash_input,
                                                    sha384 ? SignatureDigest::sha384 : SignatureDigest::sha256,
                                                    h.signature->signature.of(image));
            signature_checked = sig.ok;
            c.check(sig.ok, "signature",
                    fmt::format("signature at {}..{}", h.signature->signature.offset, h.signature->signature.end()),
                    fmt::format("an ECDSA {} signature over the hashed bytes by the image's public key", s.signature),
                    sig.ok ? "valid" : sig.reason);
        } else {
            c.check(false, "signature", "signature block", "present", "cut off");
        }
    } else {
        s.signature = layout.bare_key ? "public key only (not signed)" : "none";
        if (anchors)
            c.check(false, "signature", fmt::format("signature type at byte {} bits 0-1", g.flags_at),
                    "a signed image (an anchor of trust was given)", "signature type 0: not signed");
        else
            c.skip("signature", fmt::format("signature type at byte {} bits 0-1", g.flags_at), "the image is not signed");
    }
    if (!s.public_key.empty()) s.public_key_hash = image_digest(s.public_key, sha384);

    if (options.trusted_public_key) {
        c.check(!s.public_key.empty() && h.signature_type != 0 && same(s.public_key, *options.trusted_public_key),
                "trusted_public_key", "public key block", hx(*options.trusted_public_key),
                h.signature_type == 0 && s.public_key.empty() ? "no public key" : hx(s.public_key));
    }
    if (options.efuse_problem)
        c.check(false, "efuse_public_key_hash", "public key hash in " + options.efuse_source, "a readable efuse map",
                *options.efuse_problem);
    if (options.efuse) {
        const std::string field = "public key hash in " + options.efuse_source;
        if (!options.efuse->elsewhere.empty()) {
            c.check(false, "efuse_public_key_hash", field, "a public key hash in the efuse map",
                    options.efuse->elsewhere);
        } else if (s.public_key_hash.empty()) {
            c.check(false, "efuse_public_key_hash", field, "an image with a public key", "no public key");
        } else {
            std::string expected, matched;
            for (const EfusePkHash& f : options.efuse->hashes) {
                if (!expected.empty()) expected += "; ";
                expected += f.field + ": " + bytes_to_hex(f.stored) + (f.revoked ? " (revoked)" : "");
                if (matched.empty() && efuse_hash_matches(f, s.public_key_hash)) matched = f.field;
            }
            if (expected.empty()) expected = "(the map holds no public key hash)";
            c.check(!matched.empty() && h.signature_type != 0, "efuse_public_key_hash", field, expected,
                    hx(s.public_key_hash) + (matched.empty() ? "" : " (matches " + matched + ")"),
                    h.signature_type == 0 ? "the image is not signed" : "");
        }
    }

    // Decryption with the key and IV given.
    if (options.key && options.iv) {
        if (h.aes_type == 0) {
            c.check(false, "aes_type", fmt::format("AES type at byte {} bits 2-3", g.flags_at),
                    "an encrypted image (a key was given)", "AES type 0: not encrypted");
        } else {
            const size_t key_len = key_length_for(h.aes_type, h.xts);
            const bool key_ok = options.key->size() == key_len;
            c.check(key_ok, "aes_key_length", "the key given", fmt::format("{} bytes for {}", key_len, s.encryption),
                    fmt::format("{} bytes", options.key->size()));
            if (!options.efuse_map.empty()) {
                // The boot ROM decrypts with the key burned in the efuse: a key
                // that only matches the image is no use on the device. The key
                // bytes are never shown, only where they were looked for.
                const std::vector<EfuseKeySlot> slots = efuse_aes_key_slots(chip, options.efuse_map, ram);
                std::string matched, looked;
                bool any_key = false;
                for (const EfuseKeySlot& slot : slots) {
                    looked += (looked.empty() ? "" : "; ") + slot.field;
                    any_key = any_key || std::any_of(slot.stored.begin(), slot.stored.end(), [](uint8_t b) { return b != 0; });
                    if (matched.empty() && efuse_key_slot_holds(slot, *options.key)) matched = slot.field;
                }
                c.check(!matched.empty(), "efuse_aes_key", "AES key slot in " + options.efuse_source,
                        fmt::format("the key given ({} bytes) in {}", options.key->size(), looked),
                        !matched.empty() ? "the key given, in " + matched
                        : any_key        ? "a different key"
                                         : "no key in the slot");
            }
            const Bytes want_iv = stored_iv(*options.iv, h.xts);
            ByteView have_iv = layout.iv_at ? clamped_view(image, *layout.iv_at, *layout.iv_at + kIvLen) : ByteView{};
            c.check(same(want_iv, have_iv), "aes_iv",
                    layout.iv_at ? fmt::format("IV at {}..{}", *layout.iv_at, *layout.iv_at + kIvLen) : "IV block",
                    hx(want_iv), hx(have_iv));
            if (key_ok) {
                try {
                    const Bytes plain = h.xts ? aes_xts_decrypt(data, *options.key, want_iv)
                                              : aes_decrypt(data, *options.key, want_iv, ram ? 0 : 1);
                    if (ram) {
                        const bool ok = segment_header_crc_valid(plain, 0) &&
                                        read_u32_le(plain, 4) == plain.size() - kSegmentHeaderLen &&
                                        read_u32_le(plain, 8) == crc32_of(ByteView(plain).subspan(kSegmentHeaderLen));
                        c.check(ok, "plain_segment_header",
                                fmt::format("decrypted segment header at {}..{}", data_from, data_from + kSegmentHeaderLen),
                                "valid segment header CRC, data length and data CRC",
                                ok ? "valid" : "no valid segment header: wrong key or IV, or damaged data");
                    } else {
                        c.skip("plain_data", "decrypted image data",
                               "the plain data of a flash image carry no check value of their own");
                    }
                } catch (const Error& e) {
                    c.check(false, "decryption", "image data", "data the cipher takes", e.what());
                }
            }
        }
    } else if (h.aes_type != 0 && ram) {
        c.skip("plain_segment_header", "encrypted segment header", "no key given (--key and --iv) to decrypt with");
    }

    // Bytes no check guards.
    auto unguarded = [&](size_t from, size_t to, std::string what) {
        if (to > from) rep.unguarded.push_back({from, to - from, std::move(what)});
    };
    if (layout.bare_key)
        unguarded(layout.bare_key->offset, layout.bare_key->end(), "public key of an unsigned image (no CRC, no signature)");
    if (!ram) {
        const size_t pad_to = std::min<size_t>(h.image_offset, image.size());
        unguarded(std::min(layout.blocks_end, pad_to), pad_to, "boot area padding between the header blocks and the image offset");
        unguarded(s.hashed_to, image.size(), "bytes behind the image length");
    }
    if (!hash_checked && !signature_checked)
        unguarded(s.hashed_from, s.hashed_to, "image data: neither hashed nor signed");
    std::sort(rep.unguarded.begin(), rep.unguarded.end(),
              [](const UnguardedRange& a, const UnguardedRange& b) { return a.offset < b.offset; });
    return rep;
}

}  // namespace qm
