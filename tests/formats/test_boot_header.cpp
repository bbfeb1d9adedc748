// The boot header room: field writers over every chip's geometry, the blocks
// as built, and the reader on headers laid out here by hand (CRCs by zlib).
#include "libs/core/error.h"
#include "libs/formats/boot_header.h"
#include "support/image_fixtures.h"

using namespace imgtest;

namespace {

// Each row pairs a chip's geometry with offsets written out by hand: header length, end of the
// clock CRC range, flag byte, hash configuration byte and image offset field. A change inside the
// geometry functions therefore shows up here.
struct GeometryCase {
    std::string chip;
    qm::HeaderGeometry g;
    size_t header_len, clock_end, flags_at, hash_cfg_at, offset_at;
};

// The earlier chips differ only in header length, 176 or 240. The later chips share a 256-byte
// layout, and qm510 differs from qm520 and qm530 only in how it keeps a 48-byte hash.
const std::vector<GeometryCase> kGeometry = {
    {"qm310", qm::earlier_family_header(176), 176, 112, 116, 118, 128},
    {"qm420", qm::earlier_family_header(176), 176, 112, 116, 118, 128},
    {"qm430", qm::earlier_family_header(240), 240, 112, 116, 118, 128},
    {"qm510", qm::later_family_header(qm::WideHash::enlarge_header), 256, 116, 120, 122, 124},
    {"qm520", qm::later_family_header(qm::WideHash::split), 256, 116, 120, 122, 124},
    {"qm530", qm::later_family_header(qm::WideHash::split), 256, 116, 120, 122, 124},
};

// These are shared geometries for the tests that do not loop over chips: split and enlarging
// later-family headers, and a 176-byte earlier one.
const qm::HeaderGeometry kLater = qm::later_family_header(qm::WideHash::split);
const qm::HeaderGeometry kEnlarging = qm::later_family_header(qm::WideHash::enlarge_header);
const qm::HeaderGeometry kEarlier = qm::earlier_family_header(176);

// Stores the CRC of bytes [from, to) as a u32 at to. Every CRC in these headers uses this layout,
// sitting right behind what it covers.
void put_crc(Bytes& b, size_t from, size_t to) { set_u32(b, to, crc(b, from, to)); }

// A processed image laid out by hand: header fields, configuration and header
// CRCs, and behind the header a public key block with 32- or 48-byte
// coordinates, a signature block and an IV block, each with its CRC.
struct HandMade {
    Bytes image;
    // Start offsets of the key, signature and IV blocks; end is one past the IV block's CRC.
    size_t key_at = 0, sig_at = 0, iv_at = 0, end = 0;
};

// Builds the image in the order its CRCs need: fields and inner CRCs first, then the header CRC,
// then each block behind the header with its own CRC.
HandMade hand_made(const qm::HeaderGeometry& g, size_t coordinate_len, uint8_t flags, bool hash_tail = false) {
    HandMade h;
    // The buffer is 0x1000 + 64 bytes, so the image the offset and length fields point at (0x1000,
    // 64 bytes) lies wholly inside it.
    h.image = pattern(0x1000 + 64, 5);
    Bytes& b = h.image;
    std::memcpy(b.data(), "QXNP", 4);
    // The flash and clock configuration CRCs are written first because the header CRC at
    // header_len - 4 covers them, together with the fields set below.
    put_crc(b, 12, 96);
    put_crc(b, 104, g.clock_cfg_end);
    b[g.flags_at] = flags;
    b[g.hash_cfg_at] = 0x01;  // header CRC ignore only
    set_u32(b, g.image_offset_at, 0x1000);
    set_u32(b, g.image_length_at, 64);
    set_u32(b, g.xip_at, 0xA0000000);
    put_crc(b, 0, g.header_len - 4);
    // With a hash tail, the 16 bytes behind the header hold the rest of a 48-byte hash, so the key
    // block starts 16 bytes later: at 272 behind a 256-byte header.
    h.key_at = g.header_len + (hash_tail ? 16 : 0);
    // The key block has no length field, only the 2 * coordinate_len coordinate bytes and their
    // CRC: 64 + 4 bytes for 32-byte coordinates.
    put_crc(b, h.key_at, h.key_at + 2 * coordinate_len);
    // The signature block is a u32 length, 2 * coordinate_len signature bytes and a CRC over both.
    // With 48-byte coordinates and the tail, the key is at 272, the signature at 372, the IV at
    // 476 and end at 496.
    h.sig_at = h.key_at + 2 * coordinate_len + 4;
    set_u32(b, h.sig_at, uint32_t(2 * coordinate_len));
    put_crc(b, h.sig_at, h.sig_at + 4 + 2 * coordinate_len);
    h.iv_at = h.sig_at + 4 + 2 * coordinate_len + 4;
    put_crc(b, h.iv_at, h.iv_at + 16);
    h.end = h.iv_at + 20;
    return h;
}

}  // namespace

TEST(BootHeaderWriter, CrcRefreshesCoverTheirRangesOnEveryChip) {
    for (const auto& c : kGeometry) {
        SCOPED_TRACE(c.chip);
        Bytes img = pattern(c.header_len + 64, 7);
        Bytes before = img;
        Bytes flash_crc = qm::refresh_flash_config_crc(img);
        Bytes clock_crc = qm::refresh_clock_config_crc(img, c.g);
        // The header CRC is refreshed last because its range 0..header_len-4 includes the two CRC
        // fields just written. The flash and clock ranges contain no CRC bytes, so checking them
        // against `before` is exact.
        Bytes header_crc = qm::refresh_header_crc(img, c.g.header_len);
        EXPECT_EQ(u32(img, 96), crc(before, 12, 96));
        EXPECT_EQ(u32(img, c.clock_end), crc(before, 104, c.clock_end));
        expect_header_crc(img, c.header_len);
        // The CRC bytes come back in stored order.
        EXPECT_EQ(flash_crc, slice(img, 96, 100));
        EXPECT_EQ(clock_crc, slice(img, c.clock_end, c.clock_end + 4));
        EXPECT_EQ(header_crc, slice(img, c.header_len - 4, c.header_len));
        // Nothing else moves: the three CRCs are the only changes.
        for (size_t i = 0; i < img.size(); ++i) {
            bool crc_byte = (i >= 96 && i < 100) || (i >= c.clock_end && i < c.clock_end + 4) ||
                            (i >= c.header_len - 4 && i < c.header_len);
            if (!crc_byte) {
                ASSERT_EQ(img[i], before[i]) << "byte " << i;
            }
        }
    }
    // An enlarged qm510 header has its CRC over 0..268.
    Bytes img = pattern(300, 3);
    // 272 is the 256-byte header grown by 16 bytes for a 48-byte hash, which puts its CRC at 268.
    qm::refresh_header_crc(img, 272);
    expect_header_crc(img, 272);
}

// A zero header with only two fields set. The offset must be read from each chip's own position,
// and clearing hash ignore must remove bit 1 alone, turning 0x03 into 0x01.
TEST(BootHeaderWriter, HashIgnoreAndImageOffsetFields) {
    for (const auto& c : kGeometry) {
        SCOPED_TRACE(c.chip);
        Bytes img(c.header_len, 0);
        set_u32(img, c.offset_at, 0x2000);
        img[c.hash_cfg_at] = 0x03;  // header CRC ignore and hash ignore
        EXPECT_EQ(qm::read_image_offset(img, c.g), 0x2000u);
        EXPECT_TRUE(qm::hash_ignore_set(img, c.g));
        qm::clear_hash_ignore(img, c.g);
        EXPECT_EQ(img[c.hash_cfg_at], 0x01) << "the header CRC ignore bit stays";
        EXPECT_FALSE(qm::hash_ignore_set(img, c.g));
    }
}

// The table's values show the layout: bits 0-1 hold the signature type, bits 2-3 the AES type, and
// 0x40 the XTS flag. Later-family 0x4E becomes 0x4D for signature type 1 and 0x46 for AES type 1.
TEST(BootHeaderWriter, TypesAreOredInOrReplaced) {
    struct Case {
        const qm::HeaderGeometry* g;
        uint8_t before;
        int sign, aes;
        bool xts;
        uint8_t after_sign, after_aes;
    };
    const Case cases[] = {
        {&kEarlier, 0x0E, 1, 1, false, 0x0F, 0x0E},  // earlier: OR-ed into what stands
        {&kLater, 0x4E, 1, 1, false, 0x4D, 0x46},    // later: cleared first, a set XTS bit stays
        {&kLater, 0x02, 2, 3, true, 0x02, 0x4E},
    };
    for (const auto& c : cases) {
        Bytes img(256, 0);
        img[c.g->flags_at] = c.before;
        qm::write_signature_type(img, *c.g, c.sign, c.g->flag_writing);
        EXPECT_EQ(img[c.g->flags_at], c.after_sign);
        // The flag byte is reset between the two writes, so each expectation covers one writer
        // alone.
        img[c.g->flags_at] = c.before;
        qm::write_encryption_type(img, *c.g, c.aes, c.xts);
        EXPECT_EQ(img[c.g->flags_at], c.after_aes);
    }
}

TEST(BootHeaderWriter, BlocksAsBuilt) {
    Bytes sig = pattern(64, 1), xy = pattern(96, 2);
    // The signature block is 4 + 64 + 4 bytes: a length, the signature, and a CRC over both.
    Bytes block = qm::make_signature_block(sig);
    ASSERT_EQ(block.size(), 72u);
    EXPECT_EQ(u32(block, 0), 64u);
    EXPECT_EQ(slice(block, 4, 68), sig);
    EXPECT_EQ(u32(block, 68), crc(block, 0, 68));
    // The public key block is 96 + 4 bytes, with a CRC over the coordinates only and no length in
    // front.
    Bytes key = qm::make_public_key_block(xy);
    ASSERT_EQ(key.size(), 100u);
    EXPECT_EQ(u32(key, 96), crc(xy));
    // XTS stores the IV rotated right by four bytes.
    Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
    EXPECT_EQ(qm::stored_iv(iv, false), iv);
    EXPECT_EQ(qm::stored_iv(iv, true), (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    Bytes iv_block = qm::make_iv_block(iv);
    EXPECT_EQ(u32(iv_block, 16), crc(iv));
}

// Split keeps the first 32 hash bytes at 136..168 and puts the last 16 behind the 256-byte header
// at 256..272. Enlarging keeps all 48 bytes in place at 136..184.
TEST(BootHeaderWriter, WideHashEnlargesOrSplits) {
    Bytes hash = pattern(48, 4);
    Bytes in = pattern(0x1100, 6);
    Bytes split = in;
    qm::write_image_hash(split, kLater, hash, false);
    EXPECT_EQ(slice(split, 136, 168), slice(hash, 0, 32));
    EXPECT_EQ(slice(split, 256, 272), slice(hash, 32, 48));
    // Enlarging inserts 16 bytes at 168. What stood at 168..4064 now lies at 184..4080, the bytes
    // at 4064..4080 are lost, and everything from 4080 on is untouched, so the size stays the
    // same.
    Bytes enlarged = in;
    qm::write_image_hash(enlarged, kEnlarging, hash, true);
    ASSERT_EQ(enlarged.size(), in.size());
    EXPECT_EQ(slice(enlarged, 136, 184), hash);
    EXPECT_EQ(slice(enlarged, 184, 4080), slice(in, 168, 4064)) << "moved 16 bytes on up to 4080";
    EXPECT_EQ(slice(enlarged, 4080, enlarged.size()), slice(in, 4080, in.size())) << "4064..4080 given back";
}

TEST(BootHeaderReader, ReadsEveryFieldOfAHandMadeHeader) {
    struct Case {
        std::string name;
        qm::HeaderGeometry g;
        size_t coordinate_len;
        uint8_t flags;
        int sign, aes;
        bool xts, tail;
    };
    // Flag byte 0x46 reads as signature type 2, AES type 1 and XTS; 0x0D reads as signature type 1
    // and AES type 3.
    const std::vector<Case> cases = {
        {"earlier P-256, AES-128", kEarlier, 32, 0x05, 1, 1, false, false},
        {"later P-256, AES-256", kLater, 32, 0x09, 1, 2, false, false},
        {"later P-384 type 2 with hash tail, XTS", kLater, 48, 0x46, 2, 1, true, true},
        {"qm510 P-384 in a 256-byte header, AES-192", kEnlarging, 48, 0x0D, 1, 3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandMade h = hand_made(c.g, c.coordinate_len, c.flags, c.tail);
        qm::BootHeader r = qm::read_boot_header(h.image, c.g, "app.bin");
        EXPECT_EQ(r.magic, "QXNP");
        EXPECT_TRUE(r.magic_known);
        EXPECT_FALSE(r.enlarged);
        EXPECT_EQ(r.length, c.g.header_len);
        EXPECT_EQ(r.signature_type, c.sign);
        EXPECT_EQ(r.aes_type, c.aes);
        EXPECT_EQ(r.xts, c.xts);
        EXPECT_TRUE(r.header_crc_ignored);
        EXPECT_FALSE(r.hash_ignored);
        EXPECT_EQ(r.image_offset, 0x1000u);
        EXPECT_EQ(r.image_length, 64u);
        EXPECT_EQ(r.xip_address, 0xA0000000u);
        EXPECT_TRUE(r.flash_config_crc.ok() && r.clock_config_crc.ok() && r.header_crc.ok());
        // hand_made never writes the hash bytes, so they are pattern bytes: 32 at hash_at, plus
        // the 16 behind the header when the tail is present.
        Bytes hash = slice(h.image, c.g.hash_at, c.g.hash_at + 32);
        if (c.tail) hash = cat(hash, slice(h.image, c.g.header_len, c.g.header_len + 16));
        EXPECT_EQ(r.image_hash, hash);
        EXPECT_EQ(r.hash_tail.has_value(), c.tail);
        ASSERT_TRUE(r.public_key && r.signature && r.iv);
        // Every offset must equal the one hand_made worked out, proving that the reader found each
        // block from the lengths alone.
        EXPECT_EQ(r.public_key->coordinates.offset, h.key_at);
        EXPECT_EQ(r.public_key->coordinates.length, 2 * c.coordinate_len);
        EXPECT_TRUE(r.public_key->crc.ok());
        EXPECT_EQ(r.signature->offset, h.sig_at);
        EXPECT_EQ(r.signature->signature.length, 2 * c.coordinate_len);
        EXPECT_TRUE(r.signature->crc.ok());
        EXPECT_EQ(r.iv->iv.offset, h.iv_at);
        // whole() spans the 16 IV bytes and their CRC, 20 bytes in all.
        EXPECT_EQ(copy(r.iv->whole().of(h.image)), slice(h.image, h.iv_at, h.iv_at + 20));
        EXPECT_TRUE(r.iv->crc.ok());
        EXPECT_EQ(r.blocks_end, h.end);
    }
}

TEST(BootHeaderReader, EnlargedHeaderIsKnownByItsCrc) {
    Bytes img = pattern(0x1100, 8);
    std::memcpy(img.data(), "QXAP", 4);
    // A flag byte of zero sets no signature or encryption type, and the test expects no key or IV
    // block.
    img[120] = 0x00;
    set_u32(img, 192, 0x61000000);  // xip_addr 16 bytes on
    // Zero stands where a 256-byte header keeps its CRC, so that reading fails its CRC and only
    // the CRC at 268 can match.
    set_u32(img, 252, 0);
    put_crc(img, 0, 268);
    qm::BootHeader r = qm::read_boot_header(img, kEnlarging, "app.bin");
    EXPECT_TRUE(r.enlarged);
    EXPECT_EQ(r.length, 272u);
    EXPECT_EQ(r.image_hash, slice(img, 136, 184));
    EXPECT_EQ(r.xip_address, 0x61000000u);
    EXPECT_TRUE(r.header_crc.ok());
    EXPECT_FALSE(r.public_key || r.iv);
    // With no key or IV block, the blocks end where the 272-byte header does.
    EXPECT_EQ(r.blocks_end, 272u);
    // The split geometry never enlarges: there the CRC at 252 is simply wrong.
    qm::BootHeader s = qm::read_boot_header(img, kLater, "app.bin");
    EXPECT_FALSE(s.enlarged);
    EXPECT_FALSE(s.header_crc.ok());
}

TEST(BootHeaderReader, DamageIsReportedNotHidden) {
    // Damage is put into a valid image with 32-byte coordinates. The reader must still return
    // every field and report each damaged range through its own CRC result, not throw.
    HandMade h = hand_made(kLater, 32, 0x05);
    h.image[h.key_at + 3] ^= 0x40;      // public key bytes
    h.image[h.sig_at + 10] ^= 0x01;     // signature bytes
    h.image[40] ^= 0x80;                // flash configuration (inside the header CRC too)
    set_u32(h.image, 136, 0xDEADBEEF);  // the no-hash marker
    qm::BootHeader r = qm::read_boot_header(h.image, kLater, "app.bin");
    EXPECT_FALSE(r.flash_config_crc.ok());
    EXPECT_TRUE(r.clock_config_crc.ok());
    EXPECT_FALSE(r.header_crc.ok());
    EXPECT_TRUE(r.hash_not_calculated);
    ASSERT_TRUE(r.public_key && r.signature);
    EXPECT_EQ(r.public_key->coordinates.length, 64u) << "32-byte coordinates when no length fits";
    EXPECT_FALSE(r.public_key->crc.ok());
    EXPECT_FALSE(r.signature->crc.ok());
    // The IV block is still found where hand_made put it, because the signature's length field is
    // intact.
    EXPECT_TRUE(r.iv->crc.ok());
    EXPECT_EQ(r.iv->iv.offset, h.iv_at);
}

TEST(BootHeaderReader, CutOffOrHostileDataIsAClearError) {
    HandMade h = hand_made(kLater, 48, 0x46, true);
    // Every cut short of the end of the IV block is refused, naming the data.
    // Each cut is a buffer of its own, so that a sanitizer build sees any read
    // past its end.
    for (size_t len = 0; len < h.end; ++len) {
        // Lengths run from 0 to end - 1, so even a cut inside the IV block's CRC must be refused.
        const Bytes cut(h.image.begin(), h.image.begin() + static_cast<std::ptrdiff_t>(len));
        try {
            qm::read_boot_header(cut, kLater, "flash.bin: boot2");
            ADD_FAILURE() << "a header cut to " << len << " bytes was read";
        } catch (const qm::Error& e) {
            EXPECT_EQ(e.kind(), qm::ErrorKind::diagnostic);
            std::string text = e.message();
            // rfind at position 0 tests for a prefix: the message must begin with the given name.
            EXPECT_EQ(text.rfind("flash.bin: boot2: ", 0), 0u) << text;
            EXPECT_NE(text.find("cut off"), std::string::npos) << text;
        }
    }
    // Exactly end bytes is enough, so the reader reads nothing beyond the IV block's CRC.
    EXPECT_NO_THROW(qm::read_boot_header(ByteView(h.image).first(h.end), kLater, "flash.bin"));

    // A signature length that points far past the end.
    for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFF8u, 0x10000u}) {
        Bytes hostile = h.image;
        set_u32(hostile, h.sig_at, length);
        EXPECT_THROW(qm::read_boot_header(hostile, kLater, "flash.bin"), qm::Error) << length;
    }
}
