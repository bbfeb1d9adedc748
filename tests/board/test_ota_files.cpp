// OTA packages, hash files and the xz copy of the application image. The xz
// is decoded by liblzma and its headers read by hand; digests come from
// OpenSSL directly.
#include <gtest/gtest.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_log.h"
#include "libs/board/ota_files.h"
#include "libs/formats/ota_package.h"
#include "support/run_step.h"
#include "support/test_support.h"

using namespace qmtest;

namespace {

// Returns the 32-byte SHA-256 digest, computed through OpenSSL directly so the expected values do
// not depend on the code under test; the length written back is not checked.
qm::Bytes sha256(const qm::Bytes& data) {
    qm::Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// Takes the first operand by value, so the caller's buffer is untouched and the joined copy is
// returned.
qm::Bytes concat(qm::Bytes a, const qm::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies len bytes starting at from; callers keep from + len within b, since nothing here checks
// the bound.
qm::Bytes slice(const qm::Bytes& b, size_t from, size_t len) { return qm::Bytes(b.begin() + from, b.begin() + from + len); }

qm::Bytes ascii(const std::string& s) { return qm::Bytes(s.begin(), s.end()); }

// Some structure and some noise, so the xz is neither trivial nor stored.
qm::Bytes sample_image(size_t n) {
    qm::Bytes b(n);
    // A fixed seed keeps the image, and so every file derived from it, the same on each run.
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // In each 64-byte block the first 48 bytes hold the block index truncated to a byte and
        // the last 16 hold the top byte of the generator. For example, byte 130 is 2, while byte
        // 120 is generator output.
        b[i] = (i % 64 < 48) ? static_cast<uint8_t>(i / 64) : static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// Checks the 512-byte package header and the payload that follows it. The header holds the magic
// at 0, the four-byte kind at 16, the little-endian payload length at 20, eight fixed bytes at 24,
// two zero-padded 16-byte text fields at 32 and 48, the payload's SHA-256 at 64, and 0xFF filling
// 96 to 512.
void expect_header(const qm::Bytes& file, const std::string& kind, const qm::Bytes& payload) {
    // ASSERT rather than EXPECT, because every slice below reads up to 512 + payload size and
    // would run past a shorter file.
    ASSERT_EQ(file.size(), 512 + payload.size());
    EXPECT_EQ(slice(file, 0, 16), ascii("QM31X_OTA_Ver1.0"));
    EXPECT_EQ(slice(file, 16, 4), ascii(kind));
    // The top byte is widened to uint32_t before the shift by 24, so a value of 0x80 or more does
    // not shift into the sign bit of int.
    const uint32_t len = file[20] | (file[21] << 8) | (file[22] << 16) | (static_cast<uint32_t>(file[23]) << 24);
    EXPECT_EQ(len, payload.size());
    EXPECT_EQ(slice(file, 24, 8), (qm::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(slice(file, 32, 16), concat(ascii("NOV_Module_v1.1"), qm::Bytes(1, 0)));
    EXPECT_EQ(slice(file, 48, 16), concat(ascii("EVENT_V1.1.1"), qm::Bytes(4, 0)));
    EXPECT_EQ(slice(file, 64, 32), sha256(payload));
    EXPECT_EQ(slice(file, 96, 416), qm::Bytes(416, 0xFF));
    EXPECT_EQ(slice(file, 512, payload.size()), payload);
}

// Reads a multibyte integer of the xz format.
uint64_t read_vli(const qm::Bytes& b, size_t& at) {
    uint64_t v = 0;
    // Each byte gives seven bits, least significant group first, and a clear top bit ends the
    // number; bytes 0x80 0x01 give 128.
    for (int shift = 0;; shift += 7) {
        // at() throws if the number runs off the end; at is left just past the last byte read.
        uint8_t byte = b.at(at++);
        v |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return v;
    }
}

// Little-endian 32-bit read used for the xz CRC fields; like slice, it does no bounds check.
uint32_t le32(const qm::Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

StepOutcome make_ota(const fs::path& image) {
    // Runs the whole step inside run_step with a fresh TestContext, so its lines and exit status
    // land in the returned StepOutcome instead of ending the test.
    return run_step([&] {
        qmtest::TestContext ctx;
        qm::write_ota_files(ctx, image.string());
    });
}

}  // namespace

TEST(OtaFiles, RawPackageAndHashFile) {
    TempDir dir;
    const qm::Bytes image = sample_image(1000);
    write_bytes(dir / "app.bin", image);
    StepOutcome r = make_ota(dir / "app.bin");
    ASSERT_EQ(r.status, 0) << r.out << r.diagnostic;

    const qm::Bytes ota = read_bytes(dir / "app.bin.ota");
    // 512 header bytes plus the 1000-byte image.
    EXPECT_EQ(ota.size(), 1512u);
    // 1000 is 0x3E8, stored little-endian as E8 03 00 00; this pins the byte order that
    // expect_header decodes on its own.
    EXPECT_EQ(slice(ota, 20, 4), (qm::Bytes{0xE8, 0x03, 0x00, 0x00}));
    expect_header(ota, "RAW ", image);
    // The hash file is the image followed directly by its 32-byte SHA-256, with no header.
    EXPECT_EQ(read_bytes(dir / "app.bin.hash"), concat(image, sha256(image)));
    EXPECT_EQ(read_bytes(dir / "app.bin"), image) << "the image itself is only read";

    const std::string d = dir.path().string();
    // After strip_stamps the output names the five files in this order; the xz files take the name
    // with the .bin ending replaced, not appended.
    EXPECT_EQ(strip_stamps(r.out), (std::vector<std::string>{
                                       "Create ota file: " + d + "/app.bin.ota",
                                       "Create hash file: " + d + "/app.bin.hash",
                                       "Create xz file: " + d + "/app.xz",
                                       "Create xz hash file: " + d + "/app.xz.hash",
                                       "Create xz ota file: " + d + "/app.xz.ota",
                                   }));
}

TEST(OtaFiles, XzDecodesAndUsesCrc32WithOneLzma2FilterOf32KiB) {
    TempDir dir;
    // 200000 bytes of the mostly repetitive sample give an xz clearly smaller than the input,
    // which is checked below.
    const qm::Bytes image = sample_image(200000);
    write_bytes(dir / "app.bin", image);
    StepOutcome r = make_ota(dir / "app.bin");
    ASSERT_EQ(r.status, 0) << r.out << r.diagnostic;
    const qm::Bytes xz = read_bytes(dir / "app.xz");
    ASSERT_GT(xz.size(), 32u);
    EXPECT_LT(xz.size(), image.size());

    // Decoded by liblzma: the image comes back, and the check verifies.
    qm::Bytes decoded(image.size() + 16);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    // No memory limit and flags 0; the 16 spare output bytes let a slightly longer result reach
    // the equality check instead of failing as a full buffer.
    ASSERT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(), decoded.data(),
                                        &out_pos, decoded.size()),
              LZMA_OK);
    decoded.resize(out_pos);
    EXPECT_EQ(decoded, image);
    // The whole file was consumed, so nothing trails the single stream.
    EXPECT_EQ(in_pos, xz.size());

    // Stream header: magic, flags naming check 1 (CRC-32), CRC-32 of the flags.
    EXPECT_EQ(slice(xz, 0, 6), (qm::Bytes{0xFD, '7', 'z', 'X', 'Z', 0x00}));
    EXPECT_EQ(slice(xz, 6, 2), (qm::Bytes{0x00, 0x01}));
    // Bytes 8 to 11 hold the zlib CRC-32 of the two flag bytes, little-endian.
    EXPECT_EQ(le32(xz, 8), static_cast<uint32_t>(crc32(0L, xz.data() + 6, 2)));
    // Stream footer repeats the flags, then the footer magic.
    EXPECT_EQ(slice(xz, xz.size() - 4, 2), (qm::Bytes{0x00, 0x01}));
    EXPECT_EQ(slice(xz, xz.size() - 2, 2), (qm::Bytes{'Y', 'Z'}));

    // Block header: one filter, LZMA2 (id 0x21), one property byte giving a
    // 32 KiB dictionary; the header's own CRC-32 checks out.
    size_t at = 12;
    // The first block header byte counts the header in four-byte units, minus one; a byte of 0x02
    // means a 12-byte header, whose last four bytes are its CRC-32.
    const size_t header_size = (static_cast<size_t>(xz[at]) + 1) * 4;
    EXPECT_EQ(le32(xz, at + header_size - 4), static_cast<uint32_t>(crc32(0L, xz.data() + at, header_size - 4)));
    const uint8_t flags = xz[at + 1];
    // The low two bits hold the filter count minus one, so zero means a single filter.
    EXPECT_EQ(flags & 0x03, 0) << "exactly one filter";
    at += 2;
    // Bits 0x40 and 0x80 announce the optional compressed and uncompressed sizes; they are read
    // only to step past them to the filter list.
    if (flags & 0x40) read_vli(xz, at);
    if (flags & 0x80) read_vli(xz, at);
    EXPECT_EQ(read_vli(xz, at), 0x21u);
    // The size of the filter properties: one byte.
    EXPECT_EQ(read_vli(xz, at), 1u);
    const uint8_t prop = xz[at];
    // The property byte encodes the dictionary as 2 or 3 shifted left by prop / 2 + 11; prop 6
    // gives 2 << 14 = 32768.
    const uint64_t dict = static_cast<uint64_t>(2 | (prop & 1)) << (prop / 2 + 11);
    EXPECT_EQ(dict, 32768u);

    const qm::Bytes xz_ota = read_bytes(dir / "app.xz.ota");
    // The xz package wraps the compressed bytes as its payload with kind "XZ  ", under the same
    // header rules.
    expect_header(xz_ota, "XZ  ", xz);
    EXPECT_EQ(read_bytes(dir / "app.xz.hash"), concat(xz, sha256(xz)));
}

TEST(OtaFiles, EmptyImageGivesBareHeader) {
    TempDir dir;
    write_bytes(dir / "empty.bin", {});
    StepOutcome r = make_ota(dir / "empty.bin");
    ASSERT_EQ(r.status, 0) << r.out << r.diagnostic;
    const qm::Bytes ota = read_bytes(dir / "empty.bin.ota");
    // An empty image still yields a full 512-byte header with a length of zero.
    expect_header(ota, "RAW ", {});
    // Pins the digest field to a fixed value, so a wrong header that matched the local sha256
    // helper would still be caught.
    EXPECT_EQ(slice(ota, 64, 32), qm::bytes_from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(OtaFiles, DerivedNamesNeverReplaceTheImage) {
    struct Case {
        std::string image, bin_ota, xz;
    } cases[] = {
        {"app.bin", "app.bin.ota", "app.xz"},
        {"out.bin/app.bin", "out.bin/app.bin.ota", "out.bin/app.xz"},
        {"out.bin/app", "out.bin/app.bin.ota", "out.bin/app.xz"},
        {"app.bin.bin", "app.bin.bin.ota", "app.bin.xz"},
        {"APP.BIN", "APP.BIN.bin.ota", "APP.BIN.xz"},
        {"image.xz", "image.xz.bin.ota", "image.xz.xz"},
    };
    for (const auto& c : cases) {
        qm::OtaFileNames n = qm::ota_file_names(c.image);
        // Only a final lower-case .bin on the file name counts as the ending. app.bin gets .ota
        // appended, while APP.BIN, image.xz and a bare app get .bin.ota. The xz name drops one
        // .bin ending (app.bin.bin gives app.bin.xz) or else appends .xz, and directory names such
        // as out.bin are left alone.
        EXPECT_EQ(n.bin_ota, c.bin_ota);
        EXPECT_EQ(n.xz, c.xz);
        // None of the five derived paths may equal the input, so writing them can never replace
        // the image.
        for (const std::string& derived : {n.bin_ota, n.bin_hash, n.xz, n.xz_hash, n.xz_ota})
            EXPECT_NE(derived, c.image);
    }

    // Through the whole step: an image without the .bin ending stays as it was.
    TempDir dir;
    // A directory whose name contains .bin checks that only the file name decides the derived
    // names.
    fs::create_directories(dir / "fw.bin.d");
    const qm::Bytes image = sample_image(300);
    write_bytes(dir / "fw.bin.d/image", image);
    StepOutcome r = make_ota(dir / "fw.bin.d/image");
    ASSERT_EQ(r.status, 0) << r.out << r.diagnostic;
    EXPECT_EQ(read_bytes(dir / "fw.bin.d/image"), image);
    // The image file has no .bin ending, so each output name adds to "image".
    for (const char* f : {"image.bin.ota", "image.bin.hash", "image.xz", "image.xz.hash", "image.xz.ota"})
        EXPECT_TRUE(fs::exists(dir / "fw.bin.d" / f)) << f;
}

TEST(OtaFiles, FailuresEndTheRunAndKeepEarlierFiles) {
    TempDir dir;
    StepOutcome missing = make_ota(dir / "none.bin");
    // A missing input ends the step with status 1 after exactly two lines, the first naming the
    // file.
    EXPECT_EQ(missing.status, 1);
    auto lines = strip_stamps(missing.out);
    ASSERT_EQ(lines.size(), 2u) << missing.out;
    EXPECT_NE(lines[0].find("none.bin"), std::string::npos);
    EXPECT_EQ(lines[1], "\x1b[31m[Error] Create ota file failed\x1b[39m");

    // A directory where the xz file should go: the first two files stay.
    write_bytes(dir / "app.bin", sample_image(100));
    // A directory at the xz path makes the third write fail. The run stops there, so the raw
    // package and hash written first remain and the xz package is never made.
    fs::create_directory(dir / "app.xz");
    StepOutcome blocked = make_ota(dir / "app.bin");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_TRUE(has_line(blocked.out, "\x1b[31m[Error] Create ota file failed\x1b[39m")) << blocked.out;
    EXPECT_TRUE(fs::exists(dir / "app.bin.ota"));
    EXPECT_TRUE(fs::exists(dir / "app.bin.hash"));
    EXPECT_FALSE(fs::exists(dir / "app.xz.ota"));
}

TEST(OtaFiles, XzProgressIsToldAsTheWorkGoesAndLeavesTheStreamAlone) {
    // More than three pieces of input, the last one short.
    const qm::Bytes image = sample_image((3u << 20) + 12345);
    std::vector<std::pair<uint64_t, uint64_t>> told;
    const qm::Bytes with_progress =
        qm::xz_compress(image, [&](uint64_t done, uint64_t total) { told.emplace_back(done, total); });
    // The progress callback only observes: output with and without it must be byte-identical.
    EXPECT_EQ(with_progress, qm::xz_compress(image));
    // At least four reports, each with the full size as the total and a strictly growing done
    // count that ends at the full size.
    ASSERT_GE(told.size(), 4u);
    for (size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].second, image.size());
        if (i > 0) {
            EXPECT_GT(told[i].first, told[i - 1].first);
        }
    }
    EXPECT_EQ(told.back().first, image.size());

    // An empty image is one finished call.
    told.clear();
    qm::xz_compress(qm::Bytes(), [&](uint64_t done, uint64_t total) { told.emplace_back(done, total); });
    // Empty input gives exactly one report, (0, 0).
    EXPECT_EQ(told, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
}

namespace {

// Enough noise that the xz stream is several pieces long.
qm::Bytes noisy_image(size_t n) {
    qm::Bytes b = sample_image(n);
    uint32_t x = 777;
    // Overwrites every third byte with the output of a second generator, which breaks up the runs
    // of sample_image and keeps the compressed stream long.
    for (size_t i = 0; i < n; i += 3) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

qm::Bytes decode_xz(const qm::Bytes& xz, size_t expected) {
    qm::Bytes out(expected + 16);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning
    // void; a failed decode still returns what was produced, trimmed to out_pos.
    EXPECT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(), out.data(), &out_pos,
                                        out.size()),
              LZMA_OK);
    out.resize(out_pos);
    return out;
}

}  // namespace

TEST(OtaFiles, StreamInPiecesIsTheOneStream) {
    qm::Bytes image(1'300'000);
    uint32_t x = 99;
    // 1.3 million generator bytes are close to incompressible, so the xz stream spans more than
    // two pieces.
    for (uint8_t& b : image) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    const qm::Bytes whole = qm::xz_compress(image);
    EXPECT_EQ(decode_xz(whole, image.size()), image);

    qm::Bytes joined;
    size_t pieces = 0;
    std::vector<uint64_t> progress;
    qm::xz_compress_stream(
        image,
        [&](qm::ByteView piece) {
            // Each piece handed to the sink is at most kXzPieceLen bytes, and the pieces joined in
            // order must equal the one-shot result.
            EXPECT_LE(piece.size(), qm::kXzPieceLen);
            joined.insert(joined.end(), piece.begin(), piece.end());
            ++pieces;
        },
        [&](uint64_t done, uint64_t total) {
            EXPECT_EQ(total, image.size());
            progress.push_back(done);
        });
    EXPECT_EQ(joined, whole);
    EXPECT_GT(pieces, 2u);
    // For this input, progress comes exactly twice: at 1 MiB and at the full length.
    EXPECT_EQ(progress, (std::vector<uint64_t>{1u << 20, image.size()}));
    EXPECT_EQ(qm::xz_compress(image, [](uint64_t, uint64_t) {}), whole);

    // A sink or progress that throws ends the stream; the exception passes through.
    EXPECT_THROW(qm::xz_compress_stream(image, [](qm::ByteView) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_THROW(qm::xz_compress_stream(image, [](qm::ByteView) {},
                                        [](uint64_t, uint64_t) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
}

// A stream begun on the processed image: the files are those of the bytes
// given (never re-read from the file), the same as write_ota_files makes of
// those bytes; a path written again is read from the file; a run that fails
// before the files are written stops the stream and leaves none.
TEST(OtaFiles, BegunStreamGivesTheFilesOfTheImageGiven) {
    // One context is shared by the runs below; each run_step still captures its own output.
    qmtest::TestContext ctx;
    const char* files[] = {"app.bin.ota", "app.bin.hash", "app.xz", "app.xz.hash", "app.xz.ota"};
    const qm::Bytes image = noisy_image(1'200'000);
    TempDir reference;
    write_bytes(reference / "app.bin", image);
    // The reference files come from a real file holding image and are compared byte for byte
    // below.
    ASSERT_EQ(make_ota(reference / "app.bin").status, 0);

    TempDir dir;
    const std::string app = (dir / "app.bin").string();
    write_bytes(app, sample_image(1000));  // not what the stream was given
    StepOutcome r = run_step([&] {
        qm::OtaFiles ota;
        ota.begin(app, std::make_shared<const qm::Bytes>(image));
        // The file on disk holds other bytes than those given to begin, yet the output matches the
        // reference, so write uses the bytes given.
        ota.write(ctx, app);
    });
    ASSERT_EQ(r.status, 0) << r.out << r.diagnostic;
    for (const char* f : files) EXPECT_EQ(read_bytes(dir / f), read_bytes(reference / f)) << f;
    EXPECT_EQ(decode_xz(read_bytes(dir / "app.xz"), image.size()), image);

    TempDir again;
    const std::string again_app = (again / "app.bin").string();
    write_bytes(again_app, image);
    r = run_step([&] {
        qm::OtaFiles ota;
        ota.begin(again_app, std::make_shared<const qm::Bytes>(sample_image(1000)));
        // forget drops the begun bytes for this path, so write reads the file, which here holds
        // image, and the output again matches the reference.
        ota.forget(again_app);
        ota.write(ctx, again_app);
    });
    ASSERT_EQ(r.status, 0) << r.out << r.diagnostic;
    for (const char* f : files) EXPECT_EQ(read_bytes(again / f), read_bytes(reference / f)) << f;

    TempDir failed;
    const std::string failed_app = (failed / "app.bin").string();
    {
        qm::OtaFiles ota;
        // begin is called without write; the object is destroyed at the closing brace, and the
        // directory must still be empty.
        ota.begin(failed_app, std::make_shared<const qm::Bytes>(noisy_image(8'000'000)));
    }
    EXPECT_TRUE(fs::is_empty(failed.path()));
}
