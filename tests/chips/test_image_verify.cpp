// The image verifier over images the pipeline made: every kind verifies, each
// single corruption is caught by its own check, and no byte flip outside the
// listed unguarded bytes goes unnoticed.
#include <set>

#include "chips/image_pipeline_fixture.h"
#include "libs/chips/efuse_layout.h"
#include "libs/chips/image_verify.h"
#include "libs/keys/ec_key.h"

using namespace imgtest;

namespace {

const Bytes kKey16 = qm::bytes_from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kKey24 = qm::bytes_from_hex("000102030405060708090a0b0c0d0e0f1011121314151617");
const Bytes kKey32 = qm::bytes_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};

const TestKey& other_p256() {
    static TestKey k = make_key("P-256");
    return k;
}

std::string describe(const qm::ImageVerifyReport& r) {
    std::string out;
    for (const auto& c : r.checks)
        out += std::string(qm::check_status_name(c.status)) + " " + c.id + ": " + c.field + " expected " + c.expected +
               " found " + c.found + " " + c.note + "\n";
    return out;
}

std::set<std::string> failed_ids(const qm::ImageVerifyReport& r) {
    std::set<std::string> ids;
    for (const auto& c : r.checks)
        if (c.status == qm::CheckStatus::fail) ids.insert(c.id);
    return ids;
}

const qm::VerifyCheck* find_check(const qm::ImageVerifyReport& r, const std::string& id) {
    for (const auto& c : r.checks)
        if (c.id == id) return &c;
    return nullptr;
}

struct Kind {
    std::string name;
    std::string chip;
    const TestKey* signer = nullptr;
    const TestKey* public_only = nullptr;
    bool secp = false;
    const Bytes* aes = nullptr;
    bool xts = false;
    bool ram = false;
    bool external = false;
};

qm::ImageSettings settings_for(const Kind& k) {
    qm::ImageSettings s;
    if (k.signer) s.signing.private_key = private_key(*k.signer);
    if (k.public_only) s.signing.public_key = public_key(*k.public_only);
    s.signing.secp384r1 = k.secp;
    if (k.aes) {
        s.encryption.key = *k.aes;
        s.encryption.iv = kIv;
        s.encryption.xts = k.xts;
    }
    return s;
}

Bytes input_for(const Kind& k, size_t data_len = 200) {
    const qm::HeaderGeometry& g = geom(k.chip);
    // Later family RAM images: a load address the classification takes for RAM on every chip.
    return k.ram ? ram_image(g, later(k.chip) ? 0x61000000u : 0x22010000u, data_len)
                 : flash_image(g, 0x1000, data_len);
}

Bytes make(const Kind& k, size_t data_len = 200) {
    qm::ImageSettings s = settings_for(k);
    Bytes in = input_for(k, data_len);
    if (k.external) {
        // Signed elsewhere: the signature over the data as they will stand.
        Bytes data = slice(in, 0x1000, in.size());
        data.resize((data.size() + 15) / 16 * 16, 0);
        const bool sha384 = k.secp;
        const TestKey& key = sha384 ? p384() : p256();
        Bytes sig = qm::EcKey::read_private(private_key(key))
                        .sign(data, sha384 ? qm::SignatureDigest::sha384 : qm::SignatureDigest::sha256, 0);
        s.signing.external = qm::ExternalSignature{sig, key.xy, sha384 ? imgtest::sha384(key.xy) : sha256(key.xy)};
    }
    Outcome r = process(k.chip, s, in);
    EXPECT_EQ(r.status, 0) << k.name << "\n" << r.log;
    return r.out;
}

// A raw efuse map of the chip holding `pk_hash` where the plain placement puts it.
Bytes efuse_map_with(const std::string& chip, ByteView pk_hash) {
    const qm::EfuseLayout& e = qm::chip_named(chip).efuse;
    Bytes map(e.map_size, 0);
    const size_t n = std::min(pk_hash.size(), e.pk_hash.len);
    std::copy_n(pk_hash.begin(), n, map.begin() + static_cast<std::ptrdiff_t>(e.pk_hash.at));
    if (chip == "qm530" && pk_hash.size() == 48) std::copy_n(pk_hash.begin() + 32, 16, map.begin() + 192);
    return map;
}

qm::ImageVerifyReport verify(const std::string& chip, ByteView image, const qm::ImageVerifyOptions& o = {}) {
    return qm::verify_image(qm::chip_named(chip), image, o, "app.bin");
}

}  // namespace

TEST(ImageVerify, EveryKindOfImageVerifies) {
    std::vector<Kind> kinds;
    for (const auto& chip : kAllChips) {
        kinds.push_back({"plain", chip});
        kinds.push_back({"P-256", chip, &p256()});
        kinds.push_back({"public key only", chip, nullptr, &p256()});
        kinds.push_back({"CTR", chip, &p256(), nullptr, false, &kKey16});
        kinds.push_back({"CTR 192 unsigned", chip, nullptr, nullptr, false, &kKey24});
        kinds.push_back({"RAM plain", chip, nullptr, nullptr, false, nullptr, false, true});
        kinds.push_back({"RAM CBC signed", chip, &p256(), nullptr, false, &kKey32, false, true});
        kinds.push_back({"public key only CTR", chip, nullptr, &p256(), false, &kKey16});
    }
    for (const auto& chip : kLaterChips) {
        kinds.push_back({"P-384", chip, &p384(), nullptr, true});
        kinds.push_back({"P-384 CTR", chip, &p384(), nullptr, true, &kKey16});
        kinds.push_back({"XTS", chip, &p256(), nullptr, false, &kKey32, true});
        kinds.push_back({"XTS RAM", chip, &p256(), nullptr, false, &kKey32, true, true});
        // qm510 grows its header for a 48-byte hash, which a RAM image has no room for.
        if (chip != "qm510") kinds.push_back({"P-384 RAM", chip, &p384(), nullptr, true, nullptr, false, true});
        kinds.push_back({"external P-256", chip, nullptr, nullptr, false, nullptr, false, false, true});
        kinds.push_back({"public key only P-384", chip, nullptr, &p384(), true});
        kinds.push_back({"public key only RAM", chip, nullptr, &p256(), false, nullptr, false, true});
    }
    kinds.push_back({"external P-384 split", "qm530", nullptr, nullptr, true, nullptr, false, false, true});
    kinds.push_back({"external P-384 split", "qm520", nullptr, nullptr, true, nullptr, false, false, true});

    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.chip + " " + k.name);
        Bytes out = make(k);
        ASSERT_FALSE(out.empty());
        qm::ImageVerifyOptions o;
        const TestKey* signer = k.signer ? k.signer : k.external ? (k.secp ? &p384() : &p256()) : nullptr;
        if (signer) o.trusted_public_key = signer->xy;
        if (k.aes) {
            o.key = *k.aes;
            o.iv = kIv;
        }
        qm::ImageVerifyReport r = verify(k.chip, out, o);
        EXPECT_EQ(r.failures(), 0u) << describe(r);
        // Anchored by the signer's key; an unsigned image has nothing to anchor.
        EXPECT_EQ(r.trust, signer ? qm::Trust::anchored : qm::Trust::no_anchor) << describe(r);
        // A key given is confirmed only against an efuse map, and none was given.
        EXPECT_EQ(r.key_given, k.aes != nullptr);
        EXPECT_FALSE(r.key_confirmed);
        EXPECT_EQ(r.passed(), signer && !k.aes);
        EXPECT_EQ(r.image.kind, k.ram ? "RAM" : "flash");
        if (signer) {
            const qm::VerifyCheck* sig = find_check(r, "signature");
            ASSERT_NE(sig, nullptr);
            EXPECT_EQ(sig->status, qm::CheckStatus::pass);
            EXPECT_EQ(r.image.signature.substr(0, 5), signer == &p384() ? "P-384" : "P-256");
            // The efuse anchor: the hash the pipeline handed to the efuse configuration.
            if (!k.external) {
                qm::ImageVerifyOptions e;
                e.efuse = qm::efuse_public_key_hashes(qm::chip_named(k.chip),
                                                      efuse_map_with(k.chip, r.image.public_key_hash), "map");
                e.efuse_source = "map";
                qm::ImageVerifyReport re = verify(k.chip, out, e);
                EXPECT_TRUE(re.passed()) << describe(re);
            }
        }
        // A bare public key is found where something stands behind it (IV block, segment header).
        if (k.public_only && (k.aes || k.ram)) {
            EXPECT_NE(r.image.signature.find("public key only"), std::string::npos) << r.image.signature;
        }
        if (k.chip == "qm510" && k.secp) {
            EXPECT_TRUE(r.image.enlarged_header);
        }
        if (k.secp && !k.ram && !k.public_only) {
            EXPECT_EQ(r.image.hash_algorithm, "SHA-384");
        }
        if (k.aes && k.ram) {
            const qm::VerifyCheck* plain = find_check(r, "plain_segment_header");
            ASSERT_NE(plain, nullptr);
            EXPECT_EQ(plain->status, qm::CheckStatus::pass);
        }
    }
}

TEST(ImageVerify, EachCorruptionIsCaughtByItsOwnCheck) {
    for (const std::string chip : {"qm420", "qm530"}) {
        SCOPED_TRACE(chip);
        const qm::HeaderGeometry& g = geom(chip);
        const Kind flash{"signed CTR", chip, &p256(), nullptr, false, &kKey16};
        const Kind ram{"signed CBC RAM", chip, &p256(), nullptr, false, &kKey16, false, true};
        const Bytes good = make(flash);
        const Bytes good_ram = make(ram);
        qm::ImageVerifyReport base = verify(chip, good);
        ASSERT_TRUE(base.sound()) << describe(base);
        ASSERT_EQ(base.trust, qm::Trust::no_anchor);
        const size_t key_at = g.header_len, sig_len_at = key_at + 64 + 4, sig_at = sig_len_at + 4,
                     iv_at = sig_at + 64 + 4;

        auto fix_crc = [](Bytes& b, size_t from, size_t to) { set_u32(b, to, crc(b, from, to)); };
        struct Corruption {
            std::string what;
            std::string expected_failure;
            std::function<void(Bytes&, qm::ImageVerifyOptions&)> apply;
            bool on_ram = false;
        };
        const std::vector<Corruption> table = {
            {"flash configuration byte", "flash_config_crc", [](Bytes& b, auto&) { b[40] ^= 1; }},
            {"clock configuration byte", "clock_config_crc", [](Bytes& b, auto&) { b[106] ^= 1; }},
            {"header CRC byte", "header_crc", [&](Bytes& b, auto&) { b[g.header_len - 1] ^= 1; }},
            {"image hash byte", "image_hash", [&](Bytes& b, auto&) { b[g.hash_at] ^= 1; fix_crc(b, 0, g.header_len - 4); }},
            {"data byte", "image_hash", [](Bytes& b, auto&) { b[b.size() - 1] ^= 1; }},
            {"signature byte", "signature_block_crc", [&](Bytes& b, auto&) { b[sig_at + 3] ^= 1; }},
            {"signature byte, block CRC made good", "signature",
             [&](Bytes& b, auto&) { b[sig_at + 3] ^= 1; fix_crc(b, sig_len_at, sig_at + 64); }},
            {"key block byte", "public_key_block_crc", [&](Bytes& b, auto&) { b[key_at + 5] ^= 1; }},
            {"key block replaced by another key", "signature",
             [&](Bytes& b, auto&) { std::copy(other_p256().xy.begin(), other_p256().xy.end(), b.begin() + key_at); fix_crc(b, key_at, key_at + 64); }},
            {"IV byte", "iv_block_crc", [&](Bytes& b, auto&) { b[iv_at + 2] ^= 1; }},
            {"wrong trusted public key", "trusted_public_key", [](Bytes&, auto& o) { o.trusted_public_key = other_p256().xy; }},
            {"efuse hash of another key", "efuse_public_key_hash",
             [&](Bytes&, auto& o) {
                 o.efuse = qm::efuse_public_key_hashes(qm::chip_named(chip), efuse_map_with(chip, sha256(other_p256().xy)), "map");
             }},
            {"wrong AES key on a RAM image", "plain_segment_header",
             [](Bytes&, auto& o) { o.key = qm::bytes_from_hex("ff0102030405060708090a0b0c0d0e0f"); o.iv = kIv; }, true},
            {"AES key of the wrong length", "aes_key_length", [](Bytes&, auto& o) { o.key = kKey32; o.iv = kIv; }},
            {"wrong AES IV", "aes_iv", [](Bytes&, auto& o) { o.key = kKey16; o.iv = Bytes(16, 0); }},
            {"truncated data", "image_length", [](Bytes& b, auto&) { b.resize(b.size() - 16); }},
            {"truncated inside the blocks", "header_blocks", [&](Bytes& b, auto&) { b.resize(sig_at + 10); }},
            {"wrong magic", "magic", [](Bytes& b, auto&) { b[0] = 'X'; }},
            {"image offset past the end", "image_offset",
             [&](Bytes& b, auto&) { set_u32(b, g.image_offset_at, 0x100000); fix_crc(b, 0, g.header_len - 4); }},
        };
        for (const Corruption& c : table) {
            SCOPED_TRACE(c.what);
            Bytes img = c.on_ram ? good_ram : good;
            qm::ImageVerifyOptions o;
            c.apply(img, o);
            qm::ImageVerifyReport r = verify(chip, img, o);
            EXPECT_FALSE(r.passed());
            EXPECT_TRUE(failed_ids(r).count(c.expected_failure)) << describe(r);
            const qm::VerifyCheck* f = find_check(r, c.expected_failure);
            ASSERT_NE(f, nullptr);
            EXPECT_FALSE(f->field.empty());
            EXPECT_FALSE(f->found.empty());
        }
        // A header cut off: one check says so, nothing is read past the end.
        qm::ImageVerifyReport cut = verify(chip, ByteView(good).first(g.header_len - 1));
        EXPECT_EQ(failed_ids(cut), std::set<std::string>{"header_length"});
    }
}

TEST(ImageVerify, EveryByteNoSignatureCoversIsListedAndEveryOtherFlipFails) {
    for (const std::string chip : {"qm420", "qm530"}) {
        SCOPED_TRACE(chip);
        const qm::HeaderGeometry& g = geom(chip);
        qm::ImageSettings s = settings_for({"", chip, &p256(), nullptr, false, &kKey16});
        Bytes in = flash_image(g, 0x200, 64);
        Outcome made = process(chip, s, in);
        ASSERT_EQ(made.status, 0) << made.log;
        const Bytes& good = made.out;
        qm::ImageVerifyOptions o;
        o.trusted_public_key = p256().xy;
        qm::ImageVerifyReport base = verify(chip, good, o);
        ASSERT_TRUE(base.passed()) << describe(base);
        const qm::UnguardedRange* xip = nullptr;
        auto listed = [&](size_t at) -> const qm::UnguardedRange* {
            for (const auto& u : base.unguarded)
                if (at >= u.offset && at < u.offset + u.length) return &u;
            return nullptr;
        };
        for (const auto& u : base.unguarded)
            if (u.what == "XIP address") xip = &u;
        // Every byte is signed (the IV block behind the key and signature
        // blocks, the data) or listed: the header field by field, the blocks, the padding.
        const size_t iv_at = g.header_len + (64 + 4) + (4 + 64 + 4);
        for (size_t at = 0; at < good.size(); ++at) {
            const bool signed_byte = (at >= base.image.hashed_from && at < base.image.hashed_to) ||
                                     (at >= iv_at && at < iv_at + 20);
            EXPECT_NE(signed_byte, listed(at) != nullptr) << "byte " << at;
        }
        ASSERT_NE(xip, nullptr);
        EXPECT_EQ(xip->offset, g.xip_at);
        EXPECT_EQ(xip->guard, qm::Guard::crc);
        // What the list says: a CRC-only field changed and its CRC made good passes.
        Bytes moved = good;
        moved[g.xip_at + 2] ^= 0x10;
        set_u32(moved, g.header_len - 4, crc(moved, 0, g.header_len - 4));
        EXPECT_TRUE(verify(chip, moved, o).passed()) << describe(verify(chip, moved, o));
        // Every byte outside the list, flipped, fails.
        for (size_t at = 0; at < good.size(); ++at) {
            if (listed(at)) continue;
            Bytes flipped = good;
            flipped[at] ^= 0x5A;
            EXPECT_FALSE(verify(chip, flipped, o).passed()) << "byte " << at << " flipped passes";
        }
    }
}
