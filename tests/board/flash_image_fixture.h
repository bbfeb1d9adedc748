#pragma once
// Whole-flash images for the --checkpartition tests, built by hand from the
// documented layouts (boot header fields, partition table bytes) with zlib and
// OpenSSL directly, so they do not lean on the code under test.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/bytes.h"

namespace dumpfx {

using qm::Bytes;
using qm::ByteView;

// Boot header places per main chip.
struct Geometry {
    size_t len, offset_at, length_at, hash_at, flags_at, ignore_at;
};

inline Geometry geometry_of(std::string_view chip) {
    if (chip == "qm310" || chip == "qm420") return {176, 128, 120, 132, 116, 118};
    if (chip == "qm430") return {240, 128, 120, 132, 116, 118};
    if (chip == "qm510" || chip == "qm520" || chip == "qm530") return {256, 124, 132, 136, 120, 122};
    throw std::invalid_argument("no geometry for " + std::string(chip));
}

inline void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
inline void put(Bytes& b, size_t at, ByteView src) {
    if (b.size() < at + src.size()) b.resize(at + src.size());
    std::copy(src.begin(), src.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
inline Bytes crc_le(ByteView d) {
    uLong c = crc32(0L, d.data(), static_cast<uInt>(d.size()));
    Bytes out(4);
    put32(out, 0, static_cast<uint32_t>(c));
    return out;
}
inline Bytes sha256(ByteView d) {
    Bytes out(32);
    SHA256(d.data(), d.size(), out.data());
    return out;
}
inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Recomputes the header CRC over bytes 0 up to the CRC itself.
inline void seal_header(Bytes& img, const Geometry& g) {
    put(img, g.len - 4, crc_le(ByteView(img).first(g.len - 4)));
}

// The P-256 key that signs the signed images here, made at test time.
inline EVP_PKEY* signing_key() {
    static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    return key;
}
inline Bytes signing_key_xy() {
    Bytes point(65);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(signing_key(), "pub", point.data(), point.size(), &n);
    return Bytes(point.begin() + 1, point.begin() + static_cast<std::ptrdiff_t>(n));
}
// r || s of an ECDSA P-256/SHA-256 signature over `data`.
inline Bytes sign_p256(ByteView data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signing_key());
    EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
    Bytes der(len);
    EVP_DigestSign(ctx, der.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

struct ImageSpec {
    Bytes payload;
    uint32_t image_offset = 0x400;
    int sign = 0;
    int encrypt = 0;
    bool no_hash = false;  // the 0xDEADBEEF marker instead of a hash
    std::string magic = "QXNP";
};

// A processed firmware image: header, the P-256 key and signature blocks when
// signed (68 + 72 = 140 bytes, a real signature over the hashed bytes), the IV
// block when encrypted, padding, then the image bytes.
inline Bytes make_image(const Geometry& g, const ImageSpec& s) {
    Bytes img(s.image_offset, 0xFF);
    std::fill(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(g.len), 0);
    put(img, 0, text(s.magic));
    img[g.flags_at] = static_cast<uint8_t>(s.sign | (s.encrypt << 2));
    put32(img, g.offset_at, s.image_offset);
    put32(img, g.length_at, static_cast<uint32_t>(s.payload.size()));
    Bytes hash_input;
    if (s.encrypt) {
        Bytes iv = pattern(16, 0x5A);
        Bytes block = iv;
        Bytes c = crc_le(iv);
        block.insert(block.end(), c.begin(), c.end());
        put(img, g.len + (s.sign ? 140 : 0), block);
        hash_input = block;
    }
    hash_input.insert(hash_input.end(), s.payload.begin(), s.payload.end());
    if (s.sign) {
        Bytes key = signing_key_xy();
        Bytes key_block = key;
        Bytes kc = crc_le(key);
        key_block.insert(key_block.end(), kc.begin(), kc.end());
        put(img, g.len, key_block);
        Bytes sig_block(4);
        put32(sig_block, 0, 64);
        Bytes rs = sign_p256(hash_input);
        sig_block.insert(sig_block.end(), rs.begin(), rs.end());
        Bytes sc = crc_le(sig_block);
        sig_block.insert(sig_block.end(), sc.begin(), sc.end());
        put(img, g.len + 68, sig_block);
    }
    if (s.no_hash) {
        Bytes h(32, 0x11);
        put32(h, 0, 0xDEADBEEF);
        put(img, g.hash_at, h);
    } else {
        put(img, g.hash_at, sha256(hash_input));
    }
    img.insert(img.end(), s.payload.begin(), s.payload.end());
    seal_header(img, g);
    return img;
}

struct Entry {
    std::string name;  // raw bytes of the 9-byte name field, zero-filled
    uint32_t start0 = 0, start1 = 0, max0 = 0, max1 = 0, length = 0, age = 0;
    uint8_t type = 0;
};

// The binary table: 16-byte header, 36-byte entries, CRC of the entries.
inline Bytes make_table(const std::vector<Entry>& entries, uint16_t count_override = 0) {
    Bytes t(16, 0);
    put(t, 0, text("QXPT"));
    put16(t, 6, count_override ? count_override : static_cast<uint16_t>(entries.size()));
    put(t, 12, crc_le(ByteView(t).first(12)));
    Bytes body;
    for (const auto& e : entries) {
        Bytes en(36, 0);
        en[0] = e.type;
        put(en, 3, text(e.name));
        en.resize(36);
        put32(en, 12, e.start0);
        put32(en, 16, e.start1);
        put32(en, 20, e.max0);
        put32(en, 24, e.max1);
        put32(en, 28, e.length);
        put32(en, 32, e.age);
        body.insert(body.end(), en.begin(), en.end());
    }
    Bytes c = crc_le(body);
    t.insert(t.end(), body.begin(), body.end());
    t.insert(t.end(), c.begin(), c.end());
    return t;
}

// Writes the table into both copies (0xE000 and 0xF000), keeping the file's
// other bytes; the region is cleared to the erased value first.
inline void place_table(Bytes& flash, ByteView table) {
    if (flash.size() < 0x10000) flash.resize(0x10000, 0xFF);
    std::fill(flash.begin() + 0xE000, flash.begin() + 0x10000, 0xFF);
    put(flash, 0xE000, table);
    put(flash, 0xF000, table);
}

// boot2, both table copies, a firmware entry "FW" and a raw entry "media".
struct WholeFlash {
    Bytes bytes;
    Bytes boot2;     // boot2 with its header, as at offset 0
    Bytes fw;        // FW partition: header and image
    Bytes fw_image;  // FW image bytes alone
    Bytes media;     // what the raw entry's file should hold
    std::vector<Entry> entries;
};

inline constexpr uint32_t kFwAt = 0x10000;
inline constexpr uint32_t kMediaAt = 0x14000;

inline WholeFlash make_whole_flash(std::string_view chip, int fw_sign = 0, int fw_encrypt = 0) {
    Geometry g = geometry_of(chip);
    WholeFlash w;
    ImageSpec boot2_spec;
    boot2_spec.payload = pattern(0x2345, 0x21);
    boot2_spec.image_offset = 0x1000;
    w.boot2 = make_image(g, boot2_spec);
    ImageSpec fw_spec;
    fw_spec.payload = pattern(0x1F30, 0x42);
    fw_spec.image_offset = 0x1000;
    fw_spec.sign = fw_sign;
    fw_spec.encrypt = fw_encrypt;
    fw_spec.magic = "QXAP";
    w.fw = make_image(g, fw_spec);
    w.fw_image = fw_spec.payload;
    w.entries = {
        {"FW", kFwAt, 0x20000, 0x3000, 0x3000, 0x1F30, 3, 0},
        {"media", kMediaAt, 0, 0x1000, 0, 0, 0, 5},
    };
    w.bytes.assign(0x16000, 0xFF);
    put(w.bytes, 0, w.boot2);
    place_table(w.bytes, make_table(w.entries));
    put(w.bytes, kFwAt, w.fw);
    Bytes media_data = pattern(0x2000, 0x99);
    put(w.bytes, kMediaAt, media_data);
    w.media.assign(media_data.begin(), media_data.begin() + 0x1000);
    return w;
}

}  // namespace dumpfx
