/*
 * Verifies an image held in memory against one chip's boot header geometry and collects every
 * result in an ImageVerifyReport. verify_image turns away an image shorter than the header;
 * otherwise it builds a VerifyRun that ties together the chip, the geometry, the image, the
 * options, the report and the partly read header. It then fills the summary, finds where the IV
 * block and any bare public key stand, and runs each group of kImageChecks, each adding its checks
 * to that one report. chips_fitting_header tries every catalogue chip's header layout on the same
 * bytes.
 */
#include "libs/chips/image_verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "libs/chips/image.h"
#include "libs/chips/image_verify_run.h"
#include "libs/chips/image_sign.h"
#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/keys/ec_verify.h"

namespace qm {

namespace {

// aes_type 0 means no encryption, 1 gives 128 bits, 2 gives 256, and any other value gives 192.
// XTS takes precedence over the flash/RAM choice: aes_type 2 without XTS is "AES-256-CTR" on flash
// and "AES-256-CBC" on a RAM image.
std::string aes_name(int aes_type, bool xts, bool flash) {
    if (aes_type == 0) return "none";
    const int bits = aes_type == 1 ? 128 : aes_type == 2 ? 256 : 192;
    return fmt::format("AES-{}-{}", bits, xts ? "XTS" : flash ? "CTR" : "CBC");
}

// The bounds test runs first, so subspan never reaches past the end. The result is true only when
// the stored little-endian word equals the CRC of the kIvLen bytes before it.
bool iv_crc_at(ByteView image, size_t at) {
    return at + kIvBlockLen <= image.size() && crc32_of(image.subspan(at, kIvLen)) == read_u32_le(image, at + kIvLen);
}

// Where the stream starts and the IV block stands once a bare public key (a
// public key given without a private key: no CRC, no trace in the header)
// is taken into account.
ImageLayout find_layout(ByteView image, const BootHeader& h, bool ram) {
    ImageLayout l;
    // Blocks cut off by the end of the image count from the header's end.
    l.blocks_end = std::max(h.blocks_end, h.length);
    if (h.iv) l.iv_at = h.iv->iv.offset;
    // A signed image carries its key in the header blocks, so only unsigned images reach the shape
    // search below.
    if (h.signature_type != 0) return l;
    // Candidates: the key alone, or behind the 16 bytes kept for a hash tail.
    const std::array<std::pair<size_t, size_t>, 4> shapes = {{{0, 64}, {0, 96}, {kHashTailLen, 64}, {kHashTailLen, 96}}};
    const size_t base = h.length;
    // For an encrypted image whose header IV block fails its CRC, the shapes are tried in order
    // and the first offset where an IV CRC holds wins. With the 16-byte tail and a 96-byte key,
    // for example, the IV block is looked for at length + 112.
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
    // When no shape matches, the layout stays as the header describes it.
    return l;
}

void summarise_header(VerifyRun& v) {
    const BootHeader& h = v.header();
    ImageSummary& s = v.rep.image;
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
    v.ram = read_u32_le(v.image, kFlashCfgMagicAt) == 0 && read_u32_le(v.image, kClockCfgMagicAt) == 0 &&
            h.image_length == 1;
    s.kind = v.ram ? "RAM" : "flash";
    // flash is !ram, so the mode is CTR for flash images and CBC for RAM images.
    s.encryption = aes_name(h.aes_type, h.xts, !v.ram);
}

}  // namespace

std::string_view check_status_name(CheckStatus s) {
    switch (s) {
        case CheckStatus::pass: return "pass";
        case CheckStatus::fail: return "fail";
        case CheckStatus::skipped: return "skipped";
        case CheckStatus::not_checked: return "not_checked";
    }
    // This is reached only for a value outside the enum, which is then reported as a failure.
    return "fail";
}

std::string_view guard_name(Guard g) {
    switch (g) {
        case Guard::crc: return "crc";
        case Guard::hash: return "hash";
        case Guard::check: return "check";
        case Guard::anchor: return "anchor";
        case Guard::none: return "none";
    }
    return "none";
}

std::string_view guard_text(Guard g) {
    switch (g) {
        case Guard::crc: return "CRC only";
        case Guard::hash: return "a hash only, not signed";
        case Guard::check: return "checked against signed bytes";
        case Guard::anchor: return "checked against the trust anchor";
        case Guard::none: return "nothing";
    }
    return "nothing";
}

size_t ImageVerifyReport::failures() const {
    return static_cast<size_t>(std::count_if(checks.begin(), checks.end(),
                                             [](const VerifyCheck& c) { return c.status == CheckStatus::fail; }));
}

size_t ImageVerifyReport::not_checked() const {
    return static_cast<size_t>(std::count_if(
        checks.begin(), checks.end(), [](const VerifyCheck& c) { return c.status == CheckStatus::not_checked; }));
}

// Any failure alone decides the verdict. Otherwise each reason that keeps the report from a plain
// pass is joined with "; ".
std::string ImageVerifyReport::verdict() const {
    if (const size_t failed = failures()) return fmt::format("FAIL, {} of {} checks failed", failed, checks.size());
    std::vector<std::string> reasons;
    if (trust == Trust::no_anchor) reasons.push_back("not trusted: no trust anchor given");
    if (key_given && !key_confirmed) reasons.push_back("AES key not confirmed");
    // An unconfirmed key has its own reason, so one not_checked entry is taken off for it. For
    // example, 3 not_checked entries with an unconfirmed key read "not checked: 2 of N".
    const size_t open = not_checked() - (key_given && !key_confirmed ? 1 : 0);
    if (open) reasons.push_back(fmt::format("not checked: {} of {} checks could not be made", open, checks.size()));
    if (reasons.empty()) return fmt::format("PASS, {} checks", checks.size());
    std::string out;
    for (const std::string& r : reasons) out += (out.empty() ? "" : "; ") + r;
    return out;
}

ImageVerifyReport verify_image(const Chip& chip, ByteView image, const ImageVerifyOptions& options,
                               std::string_view name) {
    ImageVerifyReport rep;
    rep.name = std::string(name);
    rep.chip = std::string(chip.name);
    rep.size = image.size();
    const HeaderGeometry& g = boot_header_geometry(chip);
    // A file too short for the header gets one failed header_length check. A non-empty file is
    // listed whole as unguarded, and no other check runs.
    if (image.size() < g.header_len) {
        rep.checks.push_back({"header_length", "boot header at 0.." + std::to_string(g.header_len), CheckStatus::fail,
                              fmt::format("{} bytes or more", g.header_len), fmt::format("{} bytes", image.size()), {}});
        if (!image.empty()) rep.unguarded.push_back({0, image.size(), "the whole file (no boot header)", Guard::none});
        return rep;
    }
    // VerifyRun holds rep, so every check lands in the returned report. summarise_header must run
    // before find_layout because it sets v.ram.
    VerifyRun v{chip, g, image, options, rep, read_boot_header_partial(image, g, name)};
    summarise_header(v);
    v.layout = find_layout(image, v.header(), v.ram);
    // The checks read fields that earlier checks set (v.data, v.hash_input, v.sha384), so the
    // order of groups matters.
    for (const ImageCheckGroup& group : kImageChecks) group.run(v);
    return rep;
}

std::vector<const Chip*> chips_fitting_header(ByteView image) {
    std::vector<const Chip*> out;
    // A chip fits when the image holds its whole header and either the header CRC holds, or the
    // CRC-ignore bit is set and both configuration CRCs hold.
    if (!has_boot_magic(image)) return out;
    for (const Chip& c : chips()) {
        const size_t len = boot_header_geometry(c).header_len;
        if (image.size() < len) continue;
        const BootHeader h = read_boot_header_partial(image, boot_header_geometry(c), "image").header;
        if (h.header_crc.ok() || (h.header_crc_ignored && h.flash_config_crc.ok() && h.clock_config_crc.ok()))
            out.push_back(&c);
    }
    return out;
}

}  // namespace qm
