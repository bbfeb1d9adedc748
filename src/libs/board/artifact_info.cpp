/*
 * Recognises what a byte buffer holds and describes it as an ArtifactInfo tree. artifact_kind_of
 * picks the kind from magics and sizes. describe_content dispatches to a describer for that kind;
 * containers such as OTA packages, xz streams, hash files and whole-flash images call
 * describe_content again on their inner bytes, one level deeper, and add the result as a part.
 * Each describer writes fields, tables and checks through a Describe wrapper. info_verdict and
 * verify_verdict then count checks over the whole tree, with verify_verdict also requiring every
 * image to be anchored.
 */
#include "libs/board/artifact_info.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/board/artifact_describe.h"
#include "libs/board/flash_image_check.h"
#include "libs/chips/efuse_layout.h"
#include "libs/core/ciphers.h"
#include "libs/formats/boot_header.h"
#include "libs/formats/efuse_data_file.h"
#include "libs/formats/hash_file.h"
#include "libs/formats/ota_package.h"
#include "libs/formats/partition_table.h"
#include "libs/formats/whole_flash.h"

namespace qm {

namespace artifact {

namespace {

constexpr uint8_t kErasedByte = 0xFF;
// An xz stream inside a file decodes to at most the largest flash.
constexpr size_t kXzOutputLimit = kLargestFlashSize;

// True for an empty view as well, since std::all_of holds on an empty range.
bool all_bytes(ByteView b, uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

// False when the data is shorter than the magic, so a short file never reads out of range.
bool starts_with(ByteView data, std::string_view magic) {
    return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

std::string trust_text(Trust t) {
    switch (t) {
        case Trust::anchored: return "yes";
        case Trust::mismatch: return "no: the signer's key does not match the anchor given";
        case Trust::no_anchor: break;
    }
    return "no: no trust anchor given";
}

}  // namespace

// Offset stays 0; a container that places the part at a different position sets it afterwards, as
// describe_ota does.
ArtifactInfo start(ByteView data, std::string name, std::string kind) {
    ArtifactInfo a;
    a.name = std::move(name);
    a.size = data.size();
    a.kind = std::move(kind);
    return a;
}

namespace {

// The chip an image inside a file is read for: --chipname, else the one chip
// whose layout its header fits.
const Chip* chip_for_image(ByteView data, const InfoOptions& options, ArtifactInfo& a) {
    // With --chipname that chip is used whatever the header fits. Only a mismatch with a non-empty
    // fit list adds a note, and that note is not a failed check.
    const std::vector<const Chip*> fits = chips_fitting_header(data);
    std::string names;
    for (const Chip* c : fits) names += (names.empty() ? "" : ", ") + std::string(c->name);
    Describe d(a);
    if (options.chip) {
        if (!fits.empty() && std::find(fits.begin(), fits.end(), options.chip) == fits.end())
            a.chip_note = fmt::format("The boot header fits the layout of {} rather than {}: check --chipname.", names,
                                      options.chip->name);
        return options.chip;
    }
    // Without --chipname a chip is chosen only when exactly one layout fits. Zero or several fits
    // add a failing chip check and return null.
    if (fits.size() == 1) {
        a.chip_note = fmt::format("chip {} taken from the boot header: the only chip whose layout it fits", names);
        return fits[0];
    }
    d.check(false, "chip", "--chipname", "the chip the image is for (its boot header layout depends on it)",
            fits.empty() ? "no chip given, and the header fits no chip's layout"
                         : "no chip given, and the header fits the layout of " + names);
    return nullptr;
}

void image_fields(Describe& d, const ImageSummary& s) {
    d.field("magic", s.magic);
    d.field("image_kind", s.kind, s.kind == "RAM" ? "configuration magics cleared, image length 1" : "");
    d.field("header_length", uint64_t{s.header_length}, s.enlarged_header ? "enlarged for a 48-byte hash" : "");
    d.field("signature_type", uint64_t(s.signature_type));
    d.field("signature", s.signature);
    d.field("hash_algorithm", s.hash_algorithm);
    d.field("aes_type", uint64_t(s.aes_type));
    d.field("encryption", s.encryption);
    d.field("header_crc_ignored", s.header_crc_ignored);
    d.field("hash_ignored", s.hash_ignored);
    d.field("image_offset", uint64_t{s.image_offset});
    d.field("image_length", uint64_t{s.image_length});
    d.field("xip_address", uint64_t{s.xip_address});
    d.field("image_hash", bytes_to_hex(s.image_hash));
    if (!s.public_key.empty()) {
        d.field("public_key", bytes_to_hex(s.public_key));
        d.field("public_key_hash", bytes_to_hex(s.public_key_hash));
    }
    d.field("hashed_from", uint64_t{s.hashed_from});
    d.field("hashed_to", uint64_t{s.hashed_to});
    d.field("own_key_signature", s.own_key_signature);
}

}  // namespace

// When no chip can be settled, the result carries only the failing chip check: no fields, no trust
// and no part checks.
ArtifactInfo describe_image(ByteView data, std::string name, const InfoOptions& options) {
    ArtifactInfo a = start(data, name, "image");
    const Chip* chip = chip_for_image(data, options, a);
    if (!chip) return a;
    a.chip = std::string(chip->name);
    // No anchor callback, or a callback returning null, verifies with default-constructed options.
    const ImageVerifyOptions* anchors = options.anchors ? options.anchors(*chip) : nullptr;
    const ImageVerifyReport r = verify_image(*chip, data, anchors ? *anchors : ImageVerifyOptions{}, name);
    Describe d(a);
    if (r.image.header_read) image_fields(d, r.image);
    // The trust is kept as text for display here and as the enum below, which verify_verdict
    // reads.
    d.field("anchored", trust_text(r.trust));
    a.trust = r.trust;
    a.key_given = r.key_given;
    a.key_confirmed = r.key_confirmed;
    a.checks.insert(a.checks.end(), r.checks.begin(), r.checks.end());
    a.unguarded = r.unguarded;
    // A table is added only when some bytes are not covered; each row is offset, length, what the
    // range is and the text of its guard.
    if (!r.unguarded.empty()) {
        InfoTable t{"unguarded", {"offset", "length", "what", "guard"}, {}};
        for (const UnguardedRange& u : r.unguarded)
            t.rows.push_back({uint64_t{u.offset}, uint64_t{u.length}, u.what, std::string(guard_text(u.guard))});
        a.tables.push_back(std::move(t));
    }
    return a;
}

namespace {

ArtifactInfo describe_xz(ByteView data, std::string name, const InfoOptions& options, int depth) {
    ArtifactInfo a = start(data, std::move(name), "xz_stream");
    Describe d(a);
    // Decoding is capped at the largest flash size. A stream that fails gives one failing check
    // and no decoded part.
    const XzDecodeResult x = xz_decode(data, kXzOutputLimit);
    d.check(x.ok, "xz_stream", "xz stream", "an xz stream that decodes whole", x.ok ? "decodes" : x.problem);
    if (x.ok) {
        d.field("decoded_size", uint64_t{x.data.size()});
        a.parts.push_back(describe_content(x.data, "decoded", options, depth + 1));
    }
    return a;
}

ArtifactInfo describe_ota(ByteView data, std::string name, const InfoOptions& options, int depth) {
    ArtifactInfo a = start(data, std::move(name), "ota_package");
    Describe d(a);
    const std::optional<OtaHeader> h = read_ota_header(data);
    // A header that cannot be read ends the description with one failing check that compares the
    // expected header length with the file size.
    if (!h) {
        d.check(false, "ota_header", fmt::format("OTA header at 0..{}", kOtaHeaderLen), fmt::format("{} bytes", kOtaHeaderLen),
                fmt::format("{} bytes", data.size()));
        return a;
    }
    d.field("name", h->name);
    d.field("payload_kind", h->kind);
    d.field("payload_length", uint64_t{h->payload_len});
    d.field("hardware_version", h->hardware_version);
    d.field("event_version", h->event_version);
    d.field("payload_digest", bytes_to_hex(h->payload_digest));
    // Payload kinds are exact four-character tags with trailing spaces; any other tag fails the
    // check but is still described as raw content.
    const bool xz = h->kind == "XZ  ";
    d.check(xz || h->kind == "RAW ", "payload_kind", "payload kind at 16..20", "\"RAW \" or \"XZ  \"",
            fmt::format("\"{}\"", printable_name(h->kind)));
    const ByteView payload = data.subspan(kOtaHeaderLen);
    // The declared length must equal exactly the bytes after the header; a longer or shorter
    // payload fails but is still hashed and described.
    d.check(payload.size() == h->payload_len, "payload_length", "payload length at 20..24",
            fmt::format("{} (the bytes behind the header)", payload.size()), std::to_string(h->payload_len));
    const Bytes digest = sha256_of(payload);
    d.check(digest == h->payload_digest, "payload_digest", "payload SHA-256 at 64..96", bytes_to_hex(digest),
            bytes_to_hex(h->payload_digest));
    if (xz) a.parts.push_back(describe_xz(payload, "payload", options, depth + 1));
    else a.parts.push_back(describe_content(payload, "payload", options, depth + 1));
    // Marks the payload as starting right after the OTA header within this file.
    a.parts.back().offset = kOtaHeaderLen;
    return a;
}

ArtifactInfo describe_hash_file(ByteView data, std::string name, HashFileMatch how, const InfoOptions& options,
                                int depth) {
    ArtifactInfo a = start(data, std::move(name), "hash_file");
    Describe d(a);
    // The last kHashFileDigestLen bytes are the stored digest; SHA-256 is computed over everything
    // before them and compared with it.
    const size_t at = data.size() - kHashFileDigestLen;
    const ByteView stored = data.subspan(at);
    const Bytes computed = sha256_of(data.first(at));
    d.field("digest", bytes_to_hex(stored), fmt::format("bytes {}..{}", at, data.size()));
    d.field("recognised_by", std::string(how == HashFileMatch::digest     ? "its digest"
                                         : how == HashFileMatch::data_end ? "the data inside ending where the digest starts"
                                                                          : "its name (the bytes do not tell)"));
    // The four-iterator form of std::equal also fails when the two lengths differ.
    d.check(std::equal(computed.begin(), computed.end(), stored.begin(), stored.end()), "digest",
            fmt::format("SHA-256 at {}..{} over 0..{}", at, data.size(), at), bytes_to_hex(computed), bytes_to_hex(stored));
    a.parts.push_back(describe_content(data.first(at), "data", options, depth + 1));
    return a;
}

ArtifactInfo not_checked(ByteView data, std::string name, std::string id, std::string note) {
    ArtifactInfo a = start(data, std::move(name), "not_checked");
    Describe(a).status(CheckStatus::not_checked, std::move(id), "file content", std::move(note));
    return a;
}

// Reached only for the top-level file. With no chip given and a size of 128 or 512 bytes, a second
// failing check asks for --chipname.
ArtifactInfo unknown(ByteView data, std::string name, const InfoOptions& options) {
    ArtifactInfo a = start(data, std::move(name), "unknown");
    Describe d(a);
    if (!options.chip && (data.size() == 128 || data.size() == 512))
        d.check(false, "chip", "--chipname", "the chip whose efuse map this may be", "no chip given");
    d.check(false, "kind", "file content",
            "an image (QXNP/QXAP), partition table (QXPT), OTA package, xz stream, hash file, whole-flash image, "
            "efuse data file or efuse map",
            fmt::format("{} bytes starting {}", data.size(), bytes_to_hex(data.first(std::min<size_t>(8, data.size())))));
    return a;
}

}  // namespace

ArtifactInfo describe_content(ByteView data, std::string name, const InfoOptions& options, int depth) {
    // An empty file is unknown at any depth and fails, even inside a container.
    if (data.empty()) {
        ArtifactInfo a = start(data, std::move(name), "unknown");
        Describe(a).check(false, "kind", "file content", "a file qmpost reads or writes", "an empty file");
        return a;
    }
    // Depth counts container levels from 0 at the top. With a limit of 3, content reached at depth
    // 4 becomes a not-checked entry rather than being opened.
    if (depth > kMaxDepth)
        return not_checked(data, std::move(name), "depth",
                           fmt::format("nested deeper than {} files: not described", kMaxDepth));
    const std::string kind = artifact_kind_of(data, name, options.chip);
    if (kind == "hash_file")
        return describe_hash_file(data, std::move(name), recognise_hash_file(data, name), options, depth);
    if (kind == "ota_package") return describe_ota(data, std::move(name), options, depth);
    if (kind == "partition_table") return describe_partition_table(data, std::move(name));
    if (kind == "xz_stream") return describe_xz(data, std::move(name), options, depth);
    if (kind == "whole_flash") return describe_whole_flash(data, std::move(name), options, depth);
    if (kind == "image") return describe_image(data, std::move(name), options);
    if (kind == "efuse_data_file") return describe_protected_efuse(data, std::move(name), options);
    if (kind == "efuse_raw_map" || kind == "efuse_mask") return describe_plain_efuse(data, std::move(name), options);
    // Inside a container, all-0xFF bytes are accepted as erased with no checks, and unrecognised
    // content is marked not checked rather than failed; only the top-level file can become
    // unknown.
    if (depth > 0 && kind == "erased") return start(data, std::move(name), "erased");
    if (depth > 0)
        return not_checked(data, std::move(name), "kind", "a kind of file not known inside its container: not checked");
    return unknown(data, std::move(name), options);
}

}  // namespace artifact

std::string artifact_kind_of(ByteView data, std::string_view name, const Chip* chip) {
    using namespace artifact;
    // Order matters: earlier tests win. Content recognition runs before the name, and an efuse map
    // by size is possible only with a chip given.
    if (data.empty()) return "unknown";
    // A hash file starts with the bytes of what it hashes: its digest or the
    // end of the data inside it go first. Its name alone decides only when the
    // content fits no kind at all.
    const HashFileMatch hash = recognise_hash_file(data, name);
    // A hash file is chosen first only on content evidence; a match by its name alone waits until
    // every other kind has failed.
    if (hash == HashFileMatch::digest || hash == HashFileMatch::data_end) return "hash_file";
    if (has_ota_magic(data)) return "ota_package";
    if (starts_with(data, kPartitionTableMagic)) return "partition_table";
    if (has_xz_magic(data)) return "xz_stream";
    if (looks_like_whole_flash(data)) return "whole_flash";
    if (has_boot_magic(data)) return "image";
    if (looks_like_protected_efuse_file(data)) return "efuse_data_file";
    // Any file exactly the size of the chip's efuse map becomes a mask or a raw map; which one is
    // decided by map_sized_file_is_mask.
    if (chip && data.size() == chip->efuse.map_size) {
        bool by_name = false;
        return map_sized_file_is_mask(*chip, data, name, by_name) ? "efuse_mask" : "efuse_raw_map";
    }
    if (hash == HashFileMatch::name) return "hash_file";
    // Only content that no earlier test recognised and that is all 0xFF counts as erased.
    if (all_bytes(data, kErasedByte)) return "erased";
    return "unknown";
}

ArtifactInfo describe_artifact(ByteView data, std::string_view name, const InfoOptions& options) {
    return artifact::describe_content(data, std::string(name), options, 0);
}

// Counts failing checks in this node and, recursively, in every part beneath it.
size_t ArtifactInfo::failures() const {
    size_t n = static_cast<size_t>(
        std::count_if(checks.begin(), checks.end(), [](const VerifyCheck& c) { return c.status == CheckStatus::fail; }));
    for (const ArtifactInfo& p : parts) n += p.failures();
    return n;
}

size_t ArtifactInfo::not_checked() const {
    size_t n = static_cast<size_t>(std::count_if(
        checks.begin(), checks.end(), [](const VerifyCheck& c) { return c.status == CheckStatus::not_checked; }));
    for (const ArtifactInfo& p : parts) n += p.not_checked();
    return n;
}

const InfoField* ArtifactInfo::field(std::string_view id) const {
    for (const InfoField& f : fields)
        if (f.name == id) return &f;
    return nullptr;
}

const InfoTable* ArtifactInfo::table(std::string_view id) const {
    for (const InfoTable& t : tables)
        if (t.name == id) return &t;
    return nullptr;
}

size_t count_checks(const ArtifactInfo& a) {
    size_t n = a.checks.size();
    for (const ArtifactInfo& p : a.parts) n += count_checks(p);
    return n;
}

void collect_checks(const ArtifactInfo& a, std::vector<VerifyCheck>& out) {
    out.insert(out.end(), a.checks.begin(), a.checks.end());
    for (const ArtifactInfo& p : a.parts) collect_checks(p, out);
}

// Failures take precedence over not-checked entries. A tree with no failures and no open checks
// passes, even one with zero checks.
ArtifactVerdict info_verdict(const ArtifactInfo& a) {
    const size_t total = count_checks(a);
    if (const size_t failed = a.failures()) return {false, fmt::format("FAIL, {} of {} checks failed", failed, total)};
    if (const size_t open = a.not_checked())
        return {false, fmt::format("not checked: {} of {} checks could not be made", open, total)};
    return {true, fmt::format("PASS, {} checks", total)};
}

namespace {

// Counts kept over the whole tree: images found, images not anchored, and images whose AES key was
// given but not confirmed.
struct ImageTally {
    size_t images = 0, unanchored = 0, keys_unconfirmed = 0;
};

void tally(const ArtifactInfo& a, ImageTally& t) {
    if (a.kind == "image") {
        ++t.images;
        // An image that never got a trust (no chip settled) has an empty optional, which compares
        // unequal to anchored and so counts as unanchored.
        if (a.trust != Trust::anchored) ++t.unanchored;
        if (a.key_given && !a.key_confirmed) ++t.keys_unconfirmed;
    }
    for (const ArtifactInfo& p : a.parts) tally(p, t);
}

}  // namespace

// Stricter than info_verdict. Failures still decide first; after that, a pass needs at least one
// image, every image anchored, every given key confirmed, and no other open check.
ArtifactVerdict verify_verdict(const ArtifactInfo& a) {
    const size_t total = count_checks(a);
    if (const size_t failed = a.failures()) return {false, fmt::format("FAIL, {} of {} checks failed", failed, total)};
    ImageTally t;
    tally(a, t);
    std::vector<std::string> reasons;
    if (t.images == 0) reasons.push_back("not trusted: the file holds no image to verify");
    else if (t.unanchored) reasons.push_back("not trusted: no trust anchor given");
    if (t.keys_unconfirmed) reasons.push_back("AES key not confirmed");
    // Unconfirmed keys are taken out of the not-checked count, since the "AES key not confirmed"
    // reason already names them. For example, 3 open checks with 1 unconfirmed key reports 2.
    const size_t open = a.not_checked() - t.keys_unconfirmed;
    if (open) reasons.push_back(fmt::format("not checked: {} of {} checks could not be made", open, total));
    if (reasons.empty()) return {true, fmt::format("PASS, {} checks", total)};
    std::string text;
    // Reasons are joined with "; ", for example "not trusted: no trust anchor given; AES key not
    // confirmed".
    for (const std::string& r : reasons) text += (text.empty() ? "" : "; ") + r;
    return {false, text};
}

}  // namespace qm
