// The image post-processing pipeline of every chip: classification, the plain
// or encrypted image data, hash, signature, block placement, efuse hand-off,
// hash update, header CRC and saving. Chip differences come from the module
// tables (image_module.h).
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "libs/chips/image.h"
#include "libs/chips/image_module.h"
#include "libs/chips/image_sign.h"
#include "libs/core/ciphers.h"
#include "libs/core/errors.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr char kSegTag[] = "SEGH";
constexpr uint32_t kRamLoadAddress61 = 0x61000000;
// A 48-byte hash takes 16 bytes more than the 32-byte hash field.
constexpr size_t kHashTailLen = 16;
// qm510's enlarged header gives back the 16 bytes at 4080..4096 of the
// enlarged image, which must be free padding of the boot area.
constexpr size_t kEnlargeDropAt = 4080;
// Appended header data keep the first 512 bytes of the boot area free.
constexpr long long kHdAppendReserve = 512;

std::string hex_text(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

Bytes digest(ByteView data, bool sha384) { return sha384 ? img_create_sha384_data(data) : img_create_sha256_data(data); }

struct Keys {
    std::optional<KeyText> priv, pub;
};

// Files first; a key given as a string wins over a file for the same key.
Keys load_keys(const Options& args) {
    Keys k;
    if (present(args.privatekey)) k.priv = KeyText{read_text_file(*args.privatekey), *args.privatekey};
    if (present(args.publickey)) k.pub = KeyText{read_text_file(*args.publickey), *args.publickey};
    if (present(args.privatekey_str))
        k.priv = KeyText{firmware_get_ecc_key_whole_str(*args.privatekey_str, "EC PRIVATE KEY"), "--privatekey_str"};
    if (present(args.publickey_str))
        k.pub = KeyText{firmware_get_ecc_key_whole_str(*args.publickey_str, "PUBLIC KEY"), "--publickey_str"};
    return k;
}

// ---- classification ----

struct Classified {
    bool flash_img = true;
    uint32_t image_offset = 0;
    Bytes boot_data;   // flash image: the boot area; RAM image: the header
    Bytes segheader;   // RAM image only
    Bytes image_data;  // flash image: from the image offset on; RAM image: the segment data
};

struct ClassifyRule {
    RamRule rule;
    bool adjust_address;
    bool external;  // the external-signature path's texts
};

bool segheader_crc_valid(ByteView image, size_t at) {
    return image.size() >= at + kSegHeaderLen && crc32_of(image.subspan(at, 12)) == read_u32_le(image, at + 12);
}

bool has_seg_tag(ByteView image, size_t at) {
    return image.size() >= at + 8 && std::memcmp(image.data() + at + 4, kSegTag, 4) == 0;
}

Classified classify_image(const ChipImageModule& m, Bytes& image, const std::string& path, const ClassifyRule& r) {
    const HeaderGeometry& g = m.header;
    const size_t hl = g.header_len;  // a RAM image's segment header stands directly behind the header
    bool flash = true;
    if (r.rule == RamRule::xip_address) {
        uint32_t xip = read_u32_le(image, g.xip_at, path);
        if (xip != 0 && xip != g.xip_flash_base) {
            flash = false;
            if (!segheader_crc_valid(image, hl))
                image_error(r.external ? "This image maybe has already been dealed(wrong segheader crc32 found)"
                                      : "This image may has already been processed(wrong segheader crc32 found)");
        }
        if (has_seg_tag(image, hl)) flash = false;
    } else if (has_seg_tag(image, hl) ||
               (segheader_crc_valid(image, hl) && read_u32_le(image, hl, path) == kRamLoadAddress61)) {
        flash = false;
    }

    Classified c;
    c.flash_img = flash;
    if (flash) {
        printf(r.external ? "Flash  Image" : "Flash Image");
        c.image_offset = firmware_post_proc_get_image_offset(m, image);
        printf("Image offset: ", hex0x(c.image_offset));
        if (c.image_offset < hl)
            fail(path + ": image offset " + hex_text(c.image_offset) + " lies inside the " + std::to_string(hl) +
                 "-byte boot header");
        if (c.image_offset > image.size())
            fail(path + ": image offset " + hex_text(c.image_offset) + " lies beyond the end of the image (" +
                 std::to_string(image.size()) + " bytes)");
        auto at = image.begin() + c.image_offset;
        c.boot_data.assign(image.begin(), at);
        c.image_data.assign(at, image.end());
        return c;
    }

    printf(r.external ? "RAM  Image" : "RAM Image");
    if (image.size() < hl + kSegHeaderLen)
        fail(path + ": RAM image of " + std::to_string(image.size()) + " bytes has no segment header behind its " +
             std::to_string(hl) + "-byte boot header");
    write_u32_le(image, kClockCfgMagicAt, 0);
    write_u32_le(image, kFlashCfgMagicAt, 0);
    c.boot_data.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(hl));
    c.segheader.assign(image.begin() + static_cast<std::ptrdiff_t>(hl),
                       image.begin() + static_cast<std::ptrdiff_t>(hl + kSegHeaderLen));
    c.image_data.assign(image.begin() + static_cast<std::ptrdiff_t>(hl + kSegHeaderLen), image.end());
    put_bytes(c.boot_data, g.xip_at, ByteView(c.segheader).first(4));
    if (r.adjust_address) {
        // The header carries the 0x22/0x23.. view of the load address, the
        // segment header the 0x20/0x21.. view.
        uint8_t& header_top = c.boot_data[g.xip_at + 3];
        if ((header_top & 0x0F) <= 1) header_top = static_cast<uint8_t>(header_top + 2);
        uint8_t& seg_top = c.segheader[3];
        if ((seg_top & 0x0F) >= 2) seg_top = static_cast<uint8_t>(seg_top - 2);
    }
    write_u32_le(c.segheader, 4, static_cast<uint32_t>(c.image_data.size()));
    put_bytes(c.segheader, 8, get_crc32_bytearray(c.image_data));
    put_bytes(c.segheader, 12, get_crc32_bytearray(ByteView(c.segheader).first(12)));
    return c;
}

// ---- assembly ----

struct Assembled {
    Bytes image;
    Bytes hash;
    bool flash_img = true;
    bool force = false;       // write the hash whatever the hash-ignore bit says
    bool enlarge = false;     // qm510: the 48-byte hash enlarges the header
    size_t blocks_end = 0;    // end of the header and its blocks in the final image
};

// Places key, signature and IV blocks behind the header (16 bytes further
// when they leave room for the hash tail) and checks that the final layout
// keeps the image data where they belong.
Assembled assemble(const ChipImageModule& m, Classified& c, const Bytes& blocks, bool reserve_hash_tail, Bytes stream,
                   Bytes hash, bool force, const std::string& path) {
    const size_t hl = m.header.header_len;
    Assembled a;
    a.flash_img = c.flash_img;
    a.force = force;
    bool writes_hash = force || !firmware_post_proc_get_hash_ignore(m, c.boot_data);
    a.enlarge = m.wide_hash == WideHash::enlarge_header && hash.size() == 48 && writes_hash;
    a.hash = std::move(hash);
    size_t key_at = hl + (reserve_hash_tail ? kHashTailLen : 0);
    if (c.flash_img) {
        a.blocks_end = key_at + blocks.size();
        if (a.blocks_end > c.image_offset)
            fail(path + ": image offset " + hex_text(c.image_offset) +
                 " leaves no room for the boot header and its blocks, which end at " + hex_text(a.blocks_end));
        put_bytes(c.boot_data, key_at, blocks, path);
        a.image = std::move(c.boot_data);
    } else {
        a.image = std::move(c.boot_data);
        a.image.resize(key_at, 0);
        append(a.image, blocks);
        a.blocks_end = a.image.size();
    }
    append(a.image, stream);
    if (a.enlarge) {
        if (!c.flash_img || c.image_offset < kEnlargeDropAt || a.blocks_end + kHashTailLen > kEnlargeDropAt)
            image_error("Bytes 4080..4096 are not free boot area padding, so the header of " + std::string(m.name) +
                       " cannot grow for the 48-byte hash of --secp384r1 true (it needs a flash image whose image "
                       "offset is 0x1000 or more)");
        a.blocks_end += kHashTailLen;
    }
    return a;
}

void hand_off(const ChipImageModule& m, const Options& args, const std::string& path, const SecuritySettings& s,
              const EfuseSink& sink) {
    OptText cfg = fs::path(path).parent_path().string();
    for (const EfuseCall& call : efuse_calls_for(m, args, cfg, s)) sink(call);
}

Assembled firmware_post_proc_do_encrypt(const ChipImageModule& m, const Options& args, Bytes& image, const Keys& keys,
                                        const std::string& path, const EfuseSink& sink) {
    const bool secp = m.later() && is_true(args.secp384r1);
    const bool any_key = keys.priv || keys.pub;
    // P-384 type and hash tail behind the header (qm520, qm530).
    const bool wide_type = m.wide_hash == WideHash::split && secp;
    if (wide_type && !any_key)
        image_error("--secp384r1 true on " + std::string(m.name) +
                   " needs a private or public key: hash bytes 32..48 are kept behind the header only then");

    Classified c = classify_image(m, image, path, {m.ram_rule, m.adjust_ram_address, false});
    EncryptionOptions eo = check_encryption_options(m, args);

    std::optional<KeyText> pub = keys.pub;
    if (m.later() && is_true(args.fw_append_pkh)) {
        if (!pub) image_error("--fw_append_pkh true needs a public key (--publickey or --publickey_str)");
        Bytes pk_hash = digest(ecc_public_key_bytes(*pub, 0), secp);
        printf("Public key hash: ", hexb(pk_hash));
        append(c.image_data, pk_hash);
        pub.reset();  // signing then takes the private key's own public key
    }

    SecuritySettings s;
    s.flash_img = c.flash_img;
    s.key_sel = m.key_sel;
    uint8_t& flags = c.boot_data[m.header.flags_at];
    EncryptionResult enc;
    if (eo.has_key) {
        Bytes key = decode_image_key(m, args);
        Bytes iv;
        if (!try_hexstr_to_bytearray(*args.iv, iv) || iv.size() != 16)
            image_error("AES IV is not 32 hex digits: \"" + *args.iv + "\"");
        enc = encrypt_image_data(m, key, iv, eo.xts_mode, c.flash_img, c.segheader, c.image_data, flags);
        s.encrypt_type = firmware_post_get_flash_encrypt_type(enc.aes_type, eo.xts_mode);
        s.key = std::move(key);
    } else {
        enc.stream = std::move(c.segheader);
        append(enc.stream, c.image_data);
    }
    c.image_data = Bytes();

    // The hash input is the IV block (if any) and the image data as they will stand.
    Bytes iv_and_stream;
    if (!enc.iv_block.empty()) {
        iv_and_stream = enc.iv_block;
        append(iv_and_stream, enc.stream);
    }
    ByteView hash_input = enc.iv_block.empty() ? ByteView(enc.stream) : ByteView(iv_and_stream);
    Bytes hash = digest(hash_input, secp);
    printf("Image hash: ", hexb(hash));

    const size_t coord_len = m.later() ? 0 : 32;
    Bytes blocks;
    if (keys.priv) {
        SignResult r = img_create_sign_data(hash_input, *keys.priv, pub, secp, coord_len);
        blocks = r.pk_data;
        append(blocks, get_crc32_bytearray(r.pk_data));
        append(blocks, r.sign_block);
        s.sign = wide_type ? 2 : 1;
        flags = m.later() ? static_cast<uint8_t>((flags & ~0x03) | s.sign) : static_cast<uint8_t>(flags | 1);
        s.pk_hash = std::move(r.pk_hash);
    } else if (pub) {
        blocks = ecc_public_key_bytes(*pub, coord_len);
        printf("Public key: ", hexb(blocks));
        s.pk_hash = digest(blocks, wide_type);
        printf("Public key hash: ", hexb(*s.pk_hash));
        s.sign = wide_type ? 2 : 1;
        printf("Image not sign");
    }
    append(blocks, enc.iv_block);
    iv_and_stream = Bytes();

    Assembled a = assemble(m, c, blocks, wide_type && any_key, std::move(enc.stream), std::move(hash),
                           keys.priv.has_value(), path);
    hand_off(m, args, path, s, sink);
    return a;
}

// External-signature path (later family): signature, public key and its hash
// come ready-made from the command line.
Assembled firmware_post_proc_do_sign(const ChipImageModule& m, const Options& args, Bytes& image,
                                     const std::string& path, const EfuseSink& sink) {
    const bool secp = is_true(args.secp384r1);
    const bool wide_type = m.wide_hash == WideHash::split && secp;
    Classified c = classify_image(m, image, path, {RamRule::xip_address, true, true});
    Bytes stream = std::move(c.segheader);
    append(stream, c.image_data);
    c.image_data = Bytes();
    Bytes hash = digest(stream, secp);
    printf("Image hash: ", hexb(hash));

    Bytes pk = base64_decode(*args.publickey_sign, "--publickey_sign");
    Bytes pk_hash = base64_decode(*args.publickey_hash_sign, "--publickey_hash_sign");
    Bytes signature = base64_decode(*args.imgfile_sign, "--imgfile_sign");
    Bytes blocks = pk;
    append(blocks, get_crc32_bytearray(pk));
    Bytes sign_block = int_to_4bytearray_l(static_cast<long long>(signature.size()));
    append(sign_block, signature);
    append(blocks, sign_block);
    append(blocks, get_crc32_bytearray(sign_block));

    uint8_t& flags = c.boot_data[m.header.flags_at];
    SecuritySettings s;
    s.flash_img = c.flash_img;
    s.external_signature = true;
    s.pk_hash = std::move(pk_hash);
    if (wide_type) {
        // A P-384 signature on qm520/qm530 has its own type and leaves the
        // 16 bytes behind the header to the hash tail, as when signing here.
        s.sign = 2;
        flags = static_cast<uint8_t>((flags & ~0x03) | 2);
    } else {
        s.sign = 1;
        flags = static_cast<uint8_t>(flags | 1);
    }
    Assembled a = assemble(m, c, blocks, wide_type, std::move(stream), std::move(hash), true, path);
    hand_off(m, args, path, s, sink);
    return a;
}

// Image length, appended header data and image hash; returns true when the
// header was enlarged (qm510 with a 48-byte hash).
bool firmware_post_proc_update_hash(const ChipImageModule& m, Assembled& a, const std::optional<Bytes>& hd_append) {
    const HeaderGeometry& g = m.header;
    uint32_t offset = firmware_post_proc_get_image_offset(m, a.image);
    printf("Image offset: ", hex0x(offset));
    write_u32_le(a.image, g.image_length_at, a.flash_img ? static_cast<uint32_t>(a.image.size() - offset) : 1u);

    // Appended data end exactly at the image offset, in the free part of the
    // boot area; a RAM image has none.
    bool put_hd = false;
    if (hd_append) {
        printf("Append bootheader data");
        long long len = static_cast<long long>(hd_append->size());
        put_hd = a.flash_img && len <= static_cast<long long>(offset) - kHdAppendReserve &&
                 static_cast<long long>(offset) - len >= static_cast<long long>(a.blocks_end);
        if (!put_hd) printf("Data is too long, not appended", len);
    }

    bool enlarged = false;
    if (firmware_post_proc_get_hash_ignore(m, a.image) && !a.force) {
        printf("Image hash ignore, not calculate");
    } else {
        firmware_post_proc_enable_hash_cfg(m, a.image);
        ByteView hash(a.hash);
        put_bytes(a.image, g.hash_at, hash.first(32), "image hash");
        if (a.enlarge) {
            // The hash field grows by 16 bytes: everything behind it moves on
            // by 16 up to 4080, where 16 bytes of padding are given back.
            Bytes out;
            out.reserve(a.image.size());
            out.insert(out.end(), a.image.begin(), a.image.begin() + static_cast<std::ptrdiff_t>(g.hash_at));
            append(out, hash);
            out.insert(out.end(), a.image.begin() + static_cast<std::ptrdiff_t>(g.hash_at + 32),
                       a.image.begin() + static_cast<std::ptrdiff_t>(kEnlargeDropAt - kHashTailLen));
            out.insert(out.end(), a.image.begin() + static_cast<std::ptrdiff_t>(kEnlargeDropAt), a.image.end());
            a.image = std::move(out);
            enlarged = true;
        } else if (hash.size() == 48) {
            // Split form: the tail goes to the 16 bytes kept free behind the header.
            put_bytes(a.image, g.header_len, hash.subspan(32), "image hash");
        }
    }
    if (put_hd) put_bytes(a.image, offset - hd_append->size(), *hd_append, "header append data");
    return enlarged;
}

}  // namespace

std::string firmware_get_ecc_key_whole_str(std::string_view text, std::string_view label) {
    std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
    for (size_t i = 0; i < text.size(); i += 64) {
        pem += text.substr(i, 64);
        pem += '\n';
    }
    pem += "-----END " + std::string(label) + "-----\n";
    return pem;
}

std::string firmware_save_path(const ChipImageModule& m, const Options& args, const std::string& path) {
    if (!m.later() || !is_true(args.fw_append_pkh)) return path;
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

Bytes post_process_image(const ChipImageModule& m, const Options& args, Bytes image, const std::string& path,
                         const EfuseSink& sink) {
    if (image.size() % 16) image.resize((image.size() / 16 + 1) * 16, 0);
    if (m.check_options) m.check_options(args);
    if (image.size() < m.header.header_len)
        fail(path + ": the image has " + std::to_string(image.size()) + " bytes (padded), fewer than its " +
             std::to_string(m.header.header_len) + "-byte boot header");
    firmware_post_proc_update_flash_crc(m, image);
    firmware_post_proc_update_clock_crc(m, image);

    Keys keys = load_keys(args);
    std::optional<Bytes> hd_append;
    if (present(args.hd_append)) hd_append = read_file(*args.hd_append);

    bool external = m.later() && present(args.imgfile_sign) && present(args.publickey_sign) &&
                    present(args.publickey_hash_sign);
    Assembled a = external ? firmware_post_proc_do_sign(m, args, image, path, sink)
                           : firmware_post_proc_do_encrypt(m, args, image, keys, path, sink);
    image = Bytes();
    bool enlarged = firmware_post_proc_update_hash(m, a, hd_append);
    firmware_post_proc_update_bootheader_crc(m, a.image, enlarged);
    return std::move(a.image);
}

void firmware_post_proc(std::string_view chip, Options& args, const EfuseSink& efuse) {
    const ChipImageModule& m = chip_image_module(chip);
    if (!present(args.imgfile)) fail("no image file given (--imgfile)");
    const std::string path = *args.imgfile;
    Bytes out = post_process_image(m, args, read_file(path), path, efuse);
    write_file_atomic(firmware_save_path(m, args, path), out);
}

}  // namespace qm
