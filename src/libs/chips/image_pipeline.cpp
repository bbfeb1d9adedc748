// The image post-processing pipeline of every chip: configuration CRCs,
// flash or RAM image, encryption, hash, signature, block placement, efuse
// hand-off, image length and hash, header CRC and saving. Chip differences
// come from the chip's image module (image_module.h).
#include <fmt/format.h>

#include <filesystem>

#include "libs/chips/image.h"
#include "libs/chips/image_encrypt.h"
#include "libs/chips/image_handoff.h"
#include "libs/chips/image_module.h"
#include "libs/chips/image_sign.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "libs/core/context.h"

namespace qm {

const HeaderGeometry& boot_header_geometry(const Chip& chip) { return chip.image().header; }

std::string other_chip_hint(const Chip& chip, const std::function<bool(const Chip&)>& fits) {
    std::string names;
    for (const Chip& other : chips())
        if (&other != &chip && fits(other)) names += (names.empty() ? "" : ", ") + std::string(other.name);
    if (names.empty()) return {};
    return fmt::format("The boot header fits the layout of {} rather than {}: check --chipname.", names, chip.name);
}

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRamLoadAddress61 = 0x61000000;
// Appended header data keep the first 512 bytes of the boot area free.
constexpr long long kHeaderAppendReserve = 512;
// Images are processed in whole AES blocks.
constexpr size_t kPadTo = 16;

void pad_to_blocks(Bytes& image) {
    if (image.size() % kPadTo) image.resize((image.size() / kPadTo + 1) * kPadTo, 0);
}

// ---- flash or RAM image ----

// The image in its own buffer, split where its stream starts: the bytes that
// are encrypted and hashed. Nothing is copied: a flash image keeps its boot
// area and its data where they lie, a RAM image its header, then the
// (refreshed) segment header and the segment data that make its stream.
struct SplitImage {
    bool flash_img = true;
    uint32_t image_offset = 0;
    Bytes image;
    size_t stream_at = 0;           // flash image: the image offset; RAM image: the header length
    size_t segment_header_len = 0;  // RAM image: the segment header leading the stream

    // Flash image: the boot area; RAM image: the header.
    std::span<uint8_t> boot() { return std::span<uint8_t>(image).first(stream_at); }
    std::span<uint8_t> stream() { return std::span<uint8_t>(image).subspan(stream_at); }
};

struct ClassifyRule {
    RamRule rule;
    bool adjust_address;
    bool external;  // the external-signature path's texts
};

// The chips whose boot header CRC matches an image that does not fit this
// chip's layout.
std::string header_crc_hint(const Chip& chip, ByteView image) {
    return other_chip_hint(chip, [&](const Chip& other) {
        const size_t len = other.image().header.header_len;
        return image.size() >= len && crc32_of(image.first(len - 4)) == read_u32_le(image, len - 4);
    });
}

// Decides flash or RAM image and splits the image accordingly; a RAM image
// gets its configuration magics cleared, its load address into the header and
// a refreshed segment header.
SplitImage split_image(Context& ctx, const Chip& chip, Bytes& image, const std::string& path, const ClassifyRule& r) {
    const HeaderGeometry& g = boot_header_geometry(chip);
    const size_t hl = g.header_len;  // a RAM image's segment header stands directly behind the header
    bool flash = true;
    if (r.rule == RamRule::xip_address) {
        uint32_t xip = read_u32_le(image, g.xip_at, path);
        if (xip != 0 && xip != g.xip_flash_base) {
            flash = false;
            if (!segment_header_crc_valid(image, hl))
                fail_error_line(r.external ? "This image maybe has already been dealed(wrong segheader crc32 found)"
                                           : "This image may has already been processed(wrong segheader crc32 found)",
                                header_crc_hint(chip, image));
        }
        if (has_segment_tag(image, hl)) flash = false;
    } else if (has_segment_tag(image, hl) ||
               (segment_header_crc_valid(image, hl) && read_u32_le(image, hl, path) == kRamLoadAddress61)) {
        flash = false;
    }

    SplitImage s;
    s.flash_img = flash;
    if (flash) {
        ctx.info("{}", r.external ? "Flash  Image" : "Flash Image");
        s.image_offset = read_image_offset(image, g);
        ctx.info("Image offset: {}", hex0x(s.image_offset));
        if (s.image_offset < hl)
            fail(fmt::format("{}: image offset {:#x} lies inside the {}-byte boot header", path, s.image_offset, hl));
        if (s.image_offset > image.size())
            fail(fmt::format("{}: image offset {:#x} lies beyond the end of the image ({} bytes)", path,
                             s.image_offset, image.size()));
        s.image = std::move(image);
        s.stream_at = s.image_offset;
        return s;
    }

    ctx.info("{}", r.external ? "RAM  Image" : "RAM Image");
    if (image.size() < hl + kSegmentHeaderLen)
        fail(fmt::format("{}: RAM image of {} bytes has no segment header behind its {}-byte boot header", path,
                         image.size(), hl));
    clear_config_magics(image);
    s.image = std::move(image);
    s.stream_at = hl;
    s.segment_header_len = kSegmentHeaderLen;
    const std::span<uint8_t> segment_header = s.stream().first(kSegmentHeaderLen);
    put_bytes(s.boot(), g.xip_at, segment_header.first(4));
    if (r.adjust_address) {
        // The header carries the 0x22/0x23.. view of the load address, the
        // segment header the 0x20/0x21.. view.
        uint8_t& header_top = s.image[g.xip_at + 3];
        if ((header_top & 0x0F) <= 1) header_top = static_cast<uint8_t>(header_top + 2);
        uint8_t& seg_top = segment_header[3];
        if ((seg_top & 0x0F) >= 2) seg_top = static_cast<uint8_t>(seg_top - 2);
    }
    refresh_segment_header(segment_header, s.stream().subspan(kSegmentHeaderLen));
    return s;
}

// ---- assembly ----

struct Assembled {
    Bytes image;
    Bytes hash;
    bool flash_img = true;
    bool force_hash = false;  // write the hash whatever the hash-ignore bit says
    bool enlarge = false;     // a 48-byte hash enlarges the header (qm510)
    size_t blocks_end = 0;    // end of the header and its blocks in the final image
};

// Places the blocks behind the header (16 bytes further when they leave room
// for the hash tail) and checks that the final layout keeps the image data
// where they belong. A flash image is finished in its own buffer; a RAM image
// (small: it runs from RAM) is put together anew, its blocks between header
// and stream.
Assembled assemble(const Chip& chip, SplitImage& s, const Bytes& blocks, bool reserve_hash_tail, Bytes hash,
                   bool force_hash, const std::string& path) {
    const HeaderGeometry& g = boot_header_geometry(chip);
    Assembled a;
    a.flash_img = s.flash_img;
    a.force_hash = force_hash;
    bool writes_hash = force_hash || !hash_ignore_set(s.boot(), g);
    a.enlarge = g.wide_hash == WideHash::enlarge_header && hash.size() == kWideImageHashLen && writes_hash;
    a.hash = std::move(hash);
    size_t key_at = g.header_len + (reserve_hash_tail ? kHashTailLen : 0);
    if (s.flash_img) {
        a.blocks_end = key_at + blocks.size();
        if (a.blocks_end > s.image_offset)
            fail(fmt::format("{}: image offset {:#x} leaves no room for the boot header and its blocks, which end at {:#x}",
                             path, s.image_offset, a.blocks_end));
        put_bytes(s.boot(), key_at, blocks, path);
        a.image = std::move(s.image);
    } else {
        a.image.reserve(key_at + blocks.size() + s.stream().size());
        append(a.image, s.boot());
        a.image.resize(key_at, 0);
        append(a.image, blocks);
        a.blocks_end = a.image.size();
        append(a.image, s.stream());
    }
    if (a.enlarge) {
        if (!s.flash_img || s.image_offset < kEnlargedHeaderDropAt || a.blocks_end + kHashTailLen > kEnlargedHeaderDropAt)
            fail_error_line(fmt::format(
                "Bytes 4080..4096 are not free boot area padding, so the header of {} cannot grow for the 48-byte "
                "hash of SHA-384 signing (secp384r1) (it needs a flash image whose image offset is 0x1000 or more)",
                chip.name));
        a.blocks_end += kHashTailLen;
    }
    return a;
}

// An image whose header records an AES type is the output of an earlier
// run: a second AES pass over CTR data gives the plain data back, and a pass
// without a key refreshes the header over ciphertext and writes efuse files
// without its key. Either way the result cannot boot, so it is refused.
void refuse_encrypted_input(const HeaderGeometry& g, ByteView image, const std::string& path) {
    if (const int aes_type = (image[g.flags_at] >> 2) & 3; aes_type != 0)
        fail_error_line(fmt::format("{} is already encrypted (its boot header records AES type {}): give the image as "
                                    "linked, not the output of an earlier run",
                                    path, aes_type));
}

struct Secured {
    Assembled assembled;
    ImageSecurity security;
    ImageRecord record;  // for the run summary
};

std::string encryption_name(bool flash_img, bool xts, size_t key_len) {
    const size_t bits = (xts ? key_len / 2 : key_len) * 8;
    return fmt::format("AES-{}-{}", bits, xts ? "XTS" : flash_img ? "CTR" : "CBC");
}

// What the signing stage of the usual path needs to know of its keys.
struct KeyUse {
    bool sha384 = false;
    bool any_key = false;    // a private key, a token key, a public key or a signature made elsewhere
    bool p384_type = false;  // P-384 type and hash tail behind the header (qm520, qm530)
    bool signs = false;      // a signature goes in: the hash is written whatever the hash-ignore bit says
};

KeyUse key_use(const Chip& chip, const SigningSettings& signing) {
    KeyUse k;
    const bool external = chip.later() && signing.external;
    k.sha384 = chip.later() && signing.secp384r1;
    k.any_key = signing.private_key || signing.token_key || signing.public_key || external;
    k.p384_type = p384_signature_type(chip, k.sha384);
    k.signs = signing.private_key || signing.token_key || external;
    return k;
}

// The usual path up to the image hash: the public key hash appended if
// asked, encryption, hash. The digest a signature made elsewhere must cover
// is this hash.
struct HashedImage {
    SplitImage split;
    EncryptedData enc;
    Bytes hash;
    Secured out;  // security and record, as far as the encryption
    std::optional<KeyText> public_key;
};

HashedImage encrypt_and_hash(Context& ctx, const Chip& chip, const ImageSettings& settings, Bytes& image, const std::string& path) {
    const SigningSettings& signing = settings.signing;
    const HeaderGeometry& g = boot_header_geometry(chip);
    const KeyUse k = key_use(chip, signing);
    if (k.p384_type && !k.any_key)
        fail_error_line(fmt::format("SHA-384 signing (secp384r1) on {} needs a private or public key: hash bytes 32..48 are "
                                    "kept behind the header only then",
                                    chip.name));

    HashedImage h;
    SplitImage& s = h.split;
    s = split_image(ctx, chip, image, path, {chip.image().ram_rule, chip.image().adjust_ram_address, false});
    const bool encrypt = check_encryption_settings(ctx, chip, settings.encryption);
    refuse_encrypted_input(g, s.image, path);

    h.public_key = signing.public_key;
    if (chip.later() && signing.append_pk_hash) {
        if (!h.public_key) fail_error_line("appending the public key hash to the firmware needs a public key, given as a file or as text");
        append(s.image, public_key_hash_to_append(ctx, *h.public_key, k.sha384));
        h.public_key.reset();  // signing then takes the private key's own public key
    }

    ImageSecurity& sec = h.out.security;
    sec.flash_img = s.flash_img;
    if (encrypt) {
        const Bytes& key = checked_image_key(chip, settings);
        RunStep step(ctx.recorder(), fmt::format("encryption of {}", path));
        h.out.record.encryption = encryption_name(s.flash_img, settings.encryption.xts, key.size());
        h.enc = encrypt_image_data(chip, key, *settings.encryption.iv, settings.encryption.xts, s.flash_img,
                                   s.segment_header_len, s.stream(), s.boot());
        sec.encrypt_type = efuse_encryption_type(h.enc.aes_type, settings.encryption.xts);
        sec.key = key;
    }

    // The hash input is the IV block (if any) and the image data as they will stand.
    const ByteView hash_input[] = {h.enc.iv_block, s.stream()};
    h.hash = image_digest(hash_input, k.sha384);
    ctx.info("Image hash: {}", hexb(h.hash));
    return h;
}

// The usual path: encryption and hash, then the signature (made here, or
// made elsewhere over this hash) or bare public key, IV block, assembly.
Secured hash_encrypt_sign_and_assemble(Context& ctx, const Chip& chip, const ImageSettings& settings, Bytes& image,
                                       const std::string& path) {
    const SigningSettings& signing = settings.signing;
    const HeaderGeometry& g = boot_header_geometry(chip);
    const KeyUse k = key_use(chip, signing);
    HashedImage h = encrypt_and_hash(ctx, chip, settings, image, path);
    Secured& out = h.out;
    SplitImage& s = h.split;

    RunStep signing_step(ctx.recorder(), fmt::format("signing of {}", path));
    SigningStage st = run_signing_stage(ctx, chip, h.hash, signing, h.public_key, k.sha384, k.p384_type);
    if (st.signed_image) {
        out.record.signature = fmt::format("ECDSA {} / SHA-{}", st.curve, k.sha384 ? 384 : 256);
        out.record.key_source = signing.key_origin.empty() ? st.key_source : signing.key_origin;
    }
    out.record.hash = bytes_to_hex(h.hash);
    if (st.signed_image) write_signature_type(s.boot(), g, st.sign, g.flag_writing);
    out.security.sign = st.sign;
    out.security.pk_hash = std::move(st.pk_hash);
    Bytes blocks = std::move(st.blocks);
    append(blocks, h.enc.iv_block);

    out.assembled = assemble(chip, s, blocks, k.p384_type && k.any_key, std::move(h.hash), k.signs, path);
    return std::move(out);
}

// The external-signature path (later family): signature, public key and its
// hash come ready-made; no encryption.
Secured assemble_externally_signed(Context& ctx, const Chip& chip, const ImageSettings& settings, Bytes& image,
                                   const std::string& path) {
    const ExternalSignature& external = *settings.signing.external;
    const HeaderGeometry& g = boot_header_geometry(chip);
    const bool sha384 = settings.signing.secp384r1;
    const bool p384_type = g.wide_hash == WideHash::split && sha384;
    SplitImage s = split_image(ctx, chip, image, path, {RamRule::xip_address, true, true});
    refuse_encrypted_input(g, s.image, path);
    Bytes hash = image_digest(s.stream(), sha384);
    ctx.info("Image hash: {}", hexb(hash));

    Secured out;
    ImageSecurity& sec = out.security;
    sec.flash_img = s.flash_img;
    sec.external_signature = true;
    sec.pk_hash = external.public_key_hash;
    out.record.signature = fmt::format("ECDSA {} / SHA-{}", curve_name(signing_curve(chip, sha384)), sha384 ? 384 : 256);
    out.record.key_source = "external signature (--imgfile_sign)";
    out.record.hash = bytes_to_hex(hash);
    // A P-384 signature on qm520/qm530 has its own type and leaves the 16
    // bytes behind the header to the hash tail, as when signing here.
    sec.sign = p384_type ? 2 : 1;
    write_signature_type(s.boot(), g, sec.sign, p384_type ? FlagWriting::replace : FlagWriting::or_in);
    Bytes blocks = external_signature_blocks(chip, external, hash, sha384);
    out.assembled = assemble(chip, s, blocks, p384_type, std::move(hash), true, path);
    return out;
}

// Image length, appended header data and image hash; returns true when the
// header was enlarged (qm510 with a 48-byte hash).
bool fill_in_length_hash_and_header_data(Context& ctx, const Chip& chip, Assembled& a, const std::optional<Bytes>& header_append) {
    const HeaderGeometry& g = boot_header_geometry(chip);
    uint32_t offset = read_image_offset(a.image, g);
    ctx.info("Image offset: {}", hex0x(offset));
    write_image_length(a.image, g, a.flash_img ? static_cast<uint32_t>(a.image.size() - offset) : 1u);

    // Appended data end exactly at the image offset, in the free part of the
    // boot area; a RAM image has none.
    bool put_header_data = false;
    if (header_append) {
        ctx.info("Append bootheader data");
        long long len = static_cast<long long>(header_append->size());
        put_header_data = a.flash_img && len <= static_cast<long long>(offset) - kHeaderAppendReserve &&
                          static_cast<long long>(offset) - len >= static_cast<long long>(a.blocks_end);
        // The length follows the text directly; build scripts match the line as
        // it is. An image without the data it was asked to carry is not finished.
        if (!put_header_data) {
            ctx.info("Data is too long, not appended{}", len);
            fail_reported("the header append data does not fit the boot area");
        }
    }

    bool enlarged = false;
    if (hash_ignore_set(a.image, g) && !a.force_hash) {
        ctx.info("Image hash ignore, not calculate");
    } else {
        clear_hash_ignore(a.image, g);
        write_image_hash(a.image, g, a.hash, a.enlarge);
        enlarged = a.enlarge;
    }
    if (put_header_data) put_bytes(a.image, offset - header_append->size(), *header_append, "header append data");
    return enlarged;
}

}  // namespace

Bytes external_signing_digest(Context& ctx, const Chip& chip, const ImageSettings& settings, Bytes image, const std::string& path) {
    const HeaderGeometry& g = boot_header_geometry(chip);
    pad_to_blocks(image);
    if (image.size() < g.header_len)
        fail(fmt::format("{}: the image has {} bytes (padded), fewer than its {}-byte boot header", path,
                         image.size(), g.header_len));
    if (settings.encryption.key) {
        // Encrypted: the hash the usual path signs, over the IV block and the
        // ciphertext, after the same steps that lead to it there.
        if (const auto& check = chip.image().hooks.check_settings) check(settings);
        refresh_flash_config_crc(image);
        refresh_clock_config_crc(image, g);
        return encrypt_and_hash(ctx, chip, settings, image, path).hash;
    }
    // The same split as the external-signature path makes, so the digest is
    // the one that path checks the signature against.
    SplitImage s = split_image(ctx, chip, image, path, {RamRule::xip_address, true, true});
    refuse_encrypted_input(g, s.image, path);
    return image_digest(s.stream(), settings.signing.secp384r1);
}

bool uses_external_signature(const Chip& chip, const ImageSettings& settings) {
    return chip.later() && settings.signing.external.has_value() && !settings.encryption.key;
}

std::string output_path_for(const Chip& chip, const ImageSettings& settings, const std::string& path) {
    if (!chip.later() || !settings.signing.append_pk_hash) return path;
    fs::path p(path);
    std::string name = p.filename().string();
    // The extension starts at the last dot, unless that dot only leads the name.
    size_t first = name.find_first_not_of('.');
    size_t dot = name.rfind('.');
    std::string stem = name, ext;
    if (first != std::string::npos && dot != std::string::npos && dot > first) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    return (p.parent_path() / (stem + "_with_pk_hash" + ext)).string();
}

Bytes process_image(Context& ctx, const Chip& chip, const ImageSettings& settings, Bytes image, const std::string& path,
                    const EfuseSink& efuse) {
    const ChipImageModule& m = chip.image();
    const HeaderGeometry& g = m.header;
    pad_to_blocks(image);
    if (m.hooks.check_settings) m.hooks.check_settings(settings);
    if (image.size() < g.header_len)
        fail(fmt::format("{}: the image has {} bytes (padded), fewer than its {}-byte boot header", path,
                         image.size(), g.header_len));
    ctx.info("Flash config crc: {}", hexb(refresh_flash_config_crc(image)));
    ctx.info("Clock config crc: {}", hexb(refresh_clock_config_crc(image, g)));

    Secured secured = uses_external_signature(chip, settings)
                          ? assemble_externally_signed(ctx, chip, settings, image, path)
                          : hash_encrypt_sign_and_assemble(ctx, chip, settings, image, path);
    image = Bytes();
    const std::optional<std::string> cfg = fs::path(path).parent_path().string();
    for (const EfuseCall& call : efuse_calls_for(chip, settings.app_keys, cfg, secured.security)) efuse(call);

    Assembled& a = secured.assembled;
    bool enlarged = fill_in_length_hash_and_header_data(ctx, chip, a, settings.header_append);
    ctx.info("Bootheader config crc: {}",
              hexb(refresh_header_crc(a.image, g.header_len + (enlarged ? kHashTailLen : 0))));
    ImageRecord& r = secured.record;
    r.path = output_path_for(chip, settings, path);
    r.chip = chip.name;
    r.flash = secured.security.flash_img;
    ctx.recorder().image(r);
    return std::move(a.image);
}

void process_image_file(Context& ctx, const Chip& chip, const ImageSettings& settings, const std::string& path,
                        const EfuseSink& efuse) {
    RunStep step(ctx.recorder(), fmt::format("processing image {}", path));
    Bytes out = process_image(ctx, chip, settings, read_file(ctx.outputs(), path), path, efuse);
    write_file_atomic(ctx.outputs(), output_path_for(chip, settings, path), out);
}

}  // namespace qm
