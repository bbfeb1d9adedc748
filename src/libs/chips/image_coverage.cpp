// The bytes of an image that no signature covers, each with what guards it.
//
// The signature covers the hashed bytes only (the IV block and the image
// data); the boot header and the blocks behind it are held by CRCs, which
// anyone can recompute after a change. Every byte of the file not covered by
// a valid signature is listed: the header field by field, the blocks, the
// padding of the boot area and the bytes behind the image.
#include <fmt/format.h>

#include <algorithm>

#include "libs/chips/image_verify_run.h"

namespace qm {

namespace {

struct Span {
    size_t from, to;
    std::string what;
    Guard guard;
};

// The named fields of the boot header; the bytes between them are listed as
// "boot header bytes a..b".
std::vector<Span> header_fields(const VerifyRun& v) {
    const HeaderGeometry& g = v.g;
    const BootHeader& h = v.header();
    const bool hash_tied = v.hash_checked && v.signature_valid;
    const size_t hash_len = h.enlarged ? kWideImageHashLen : kImageHashLen;
    std::vector<Span> f = {
        {0, 4, "magic", Guard::crc},
        {kFlashCfgMagicAt, kFlashCfgStart, "flash configuration magic", Guard::crc},
        {kFlashCfgStart, kFlashCfgCrcAt, "flash configuration", Guard::crc},
        {kFlashCfgCrcAt, kFlashCfgCrcAt + 4, "flash configuration CRC", Guard::crc},
        {kClockCfgMagicAt, kClockCfgStart, "clock configuration magic", Guard::crc},
        {kClockCfgStart, g.clock_cfg_end, "clock configuration", Guard::crc},
        {g.clock_cfg_end, g.clock_cfg_end + 4, "clock configuration CRC", Guard::crc},
        {g.flags_at, g.flags_at + 1, "boot flags (signature type, AES type, XTS mode)", Guard::crc},
        {g.hash_cfg_at, g.hash_cfg_at + 1, "hash configuration (header CRC ignore, hash ignore)", Guard::crc},
        {g.image_offset_at, g.image_offset_at + 4, "image offset", Guard::crc},
        {g.image_length_at, g.image_length_at + 4, "image length", Guard::crc},
        {g.hash_at, g.hash_at + hash_len, "image hash", hash_tied ? Guard::check : Guard::crc},
        {g.xip_at + (h.enlarged ? kHashTailLen : 0), g.xip_at + (h.enlarged ? kHashTailLen : 0) + 4, "XIP address",
         Guard::crc},
        {h.length - 4, h.length, "boot header CRC", Guard::crc},
    };
    std::sort(f.begin(), f.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    std::vector<Span> out;
    size_t at = 0;
    for (Span& s : f) {
        if (s.from < at || s.to > h.length) continue;  // a field the enlarged header moved away
        if (s.from > at) out.push_back({at, s.from, fmt::format("boot header bytes {}..{}", at, s.from), Guard::crc});
        at = s.to;
        out.push_back(std::move(s));
    }
    if (at < h.length - 4) out.push_back({at, h.length - 4, fmt::format("boot header bytes {}..{}", at, h.length - 4), Guard::crc});
    return out;
}

void block_spans(const VerifyRun& v, std::vector<Span>& out) {
    const BootHeader& h = v.header();
    const bool anchored = v.key_anchor_matches.value_or(false);
    if (h.hash_tail) out.push_back({h.hash_tail->offset, h.hash_tail->end(), "image hash bytes 32..48",
                                    v.hash_checked && v.signature_valid ? Guard::check : Guard::none});
    if (h.public_key) {
        out.push_back({h.public_key->coordinates.offset, h.public_key->coordinates.end(), "public key",
                       anchored ? Guard::anchor : Guard::crc});
        out.push_back({h.public_key->coordinates.end(), h.public_key->end(), "public key block CRC", Guard::crc});
    }
    if (h.signature) {
        out.push_back({h.signature->offset, h.signature->signature.offset, "signature length", Guard::crc});
        out.push_back({h.signature->signature.offset, h.signature->signature.end(), "signature",
                       v.signature_valid ? Guard::check : Guard::crc});
        out.push_back({h.signature->signature.end(), h.signature->end(), "signature block CRC", Guard::crc});
    }
    if (v.layout.bare_key)
        out.push_back({v.layout.bare_key->offset, v.layout.bare_key->end(), "public key of an unsigned image",
                       Guard::none});
    if (v.layout.iv_at && !v.signature_valid)
        out.push_back({*v.layout.iv_at, *v.layout.iv_at + kIvBlockLen, "AES IV block",
                       v.hash_checked ? Guard::hash : Guard::crc});
}

}  // namespace

void list_unguarded(VerifyRun& v) {
    std::vector<Span> spans = header_fields(v);
    block_spans(v, spans);
    const ImageSummary& s = v.rep.image;
    const size_t size = v.image.size();
    if (!v.ram) {
        const size_t pad_to = std::min<size_t>(v.header().image_offset, size);
        spans.push_back({std::min(v.layout.blocks_end, pad_to), pad_to,
                         "boot area padding between the header blocks and the image offset", Guard::none});
        spans.push_back({s.hashed_to, size, "bytes behind the image length", Guard::none});
    }
    if (!v.signature_valid)
        spans.push_back({s.hashed_from, s.hashed_to, v.hash_checked ? "image data: hashed, not signed" : "image data: neither hashed nor signed",
                         v.hash_checked ? Guard::hash : Guard::none});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    for (Span& sp : spans) {
        const size_t to = std::min(sp.to, size);
        if (to > sp.from) v.rep.unguarded.push_back({sp.from, to - sp.from, std::move(sp.what), sp.guard});
    }
}

}  // namespace qm
