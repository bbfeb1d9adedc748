/*
 * Builds and reads back the 512-byte OTA header, derives the names of the files made from an
 * image, and wraps liblzma for xz work. ota_header(payload) hashes the payload and hands over to
 * the length-and-digest overload, and read_ota_header reads the same offsets back. xz_compress
 * gathers the pieces that xz_compress_stream produces from one XzEncoder. xz_decode runs its own
 * decoder and reports any problem as text instead of throwing.
 */
#include "libs/formats/ota_package.h"

#include <lzma.h>

#include <algorithm>
#include <memory>

#include "libs/core/ciphers.h"
#include "libs/core/error.h"

namespace qm {

namespace {

constexpr std::string_view kBinEnding = ".bin";
constexpr std::string_view kOtaName = "QM31X_OTA_Ver1.0";
constexpr std::string_view kHardwareVersion = "NOV_Module_v1.1";
constexpr std::string_view kEventVersion = "EVENT_V1.1.1";
constexpr std::string_view kRawKind = "RAW ";
constexpr std::string_view kXzKind = "XZ  ";
constexpr size_t kTextFieldLen = 16;
// These are the byte offsets read_ota_header uses; they must agree with the order in which
// ota_header appends its fields.
constexpr size_t kKindAt = 16, kLengthAt = 20, kHardwareAt = 32, kEventAt = 48, kDigestAt = 64;
constexpr uint8_t kMarker[] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint32_t kXzDictSize = 32 * 1024;

// Appends `text` zero-filled to `width` bytes.
void append_padded(Bytes& out, std::string_view text, size_t width) {
    // Text longer than `width` is cut to `width` bytes.
    append(out, bytes_from_string(text.substr(0, width)));
    // The zero count is width minus the text's length, or none when the text fills the field;
    // "EVENT_V1.1.1" (12 bytes) in 16 gets 4 zeros.
    out.resize(out.size() + (width - std::min(text.size(), width)), 0);
}

std::string text_field(ByteView field) {
    // The field is read up to its first zero, or whole when it holds none.
    auto end = std::find(field.begin(), field.end(), 0);
    return std::string(field.begin(), end);
}

}  // namespace

OtaFileNames ota_file_names(const std::string& image_path) {
    std::string base = image_path;
    // Only a trailing ".bin" is removed: "app.bin" gives base "app", while "fw.img" keeps its full
    // text and yields "fw.img.bin.ota".
    if (base.ends_with(kBinEnding)) base.resize(base.size() - kBinEnding.size());
    return {base + ".bin.ota", base + ".bin.hash", base + ".xz", base + ".xz.hash", base + ".xz.ota"};
}

Bytes ota_header(ByteView payload, bool is_xz) {
    // Hashes the payload once and delegates, so both overloads build the identical header.
    return ota_header(payload.size(), sha256_of(payload), is_xz);
}

Bytes ota_header(size_t payload_len, ByteView payload_sha256, bool is_xz) {
    Bytes header;
    header.reserve(kOtaHeaderLen);
    // The fields are 16 name, 4 kind, 4 length, 8 marker, 16 hardware version, 16 event version,
    // and then the digest; with a 32-byte digest they end at byte 96.
    append_padded(header, kOtaName, kTextFieldLen);
    append(header, bytes_from_string(is_xz ? kXzKind : kRawKind));
    append(header, pack_u32_le(static_cast<long long>(payload_len)));
    append(header, kMarker);
    append_padded(header, kHardwareVersion, kTextFieldLen);
    append_padded(header, kEventVersion, kTextFieldLen);
    append(header, payload_sha256);
    // Bytes 96 to 511 are filled with 0xFF.
    header.resize(kOtaHeaderLen, 0xFF);
    return header;
}

std::optional<OtaHeader> read_ota_header(ByteView package) {
    // Only the length is checked here; name, kind and digest come back exactly as stored, so
    // recognising a package is left to has_ota_magic.
    if (package.size() < kOtaHeaderLen) return std::nullopt;
    OtaHeader h;
    h.name = text_field(package.first(kTextFieldLen));
    // Kind is the raw 4 bytes 16 to 19 with no cut at a zero, so "XZ  " keeps its spaces.
    h.kind = std::string(package.begin() + kKindAt, package.begin() + kLengthAt);
    h.payload_len = read_u32_le(package, kLengthAt);
    h.hardware_version = text_field(package.subspan(kHardwareAt, kTextFieldLen));
    h.event_version = text_field(package.subspan(kEventAt, kTextFieldLen));
    h.payload_digest = get_bytes(package, kDigestAt, 32);
    return h;
}

namespace {

// The encoder of every xz stream made here; `end` frees it on every way out.
struct XzEncoder {
    lzma_stream strm = LZMA_STREAM_INIT;
    XzEncoder() {
        lzma_options_lzma opt{};
        // lzma_lzma_preset returns true on failure, so any nonzero result means the preset could
        // not be loaded.
        if (lzma_lzma_preset(&opt, 6)) fail("xz: cannot load the LZMA2 preset");
        // Only the dictionary size is changed from preset 6; the other LZMA2 settings stay as the
        // preset sets them.
        opt.dict_size = kXzDictSize;
        // liblzma requires the filter chain to end with LZMA_VLI_UNKNOWN.
        lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_ret ret = lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32);
        if (ret != LZMA_OK) fail("xz: cannot start the encoder (liblzma error " + std::to_string(ret) + ")");
    }
    ~XzEncoder() { lzma_end(&strm); }
    // Copies are forbidden because each copy's destructor would call lzma_end on the same encoder
    // state.
    XzEncoder(const XzEncoder&) = delete;
    XzEncoder& operator=(const XzEncoder&) = delete;
};

[[noreturn]] void xz_failed(lzma_ret ret) {
    fail("xz: compression failed (liblzma error " + std::to_string(ret) + ")");
}

}  // namespace

Bytes xz_compress(ByteView data, const XzProgress& progress) {
    // The stream's pieces joined: the output grows as it comes, never
    // zero-filled to the worst-case bound.
    Bytes out;
    // Each piece is appended in the order it arrives, so `out` ends up as the complete stream.
    xz_compress_stream(data, [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); }, progress);
    return out;
}

void xz_compress_stream(ByteView data, const XzSink& sink, const XzProgress& progress) {
    XzEncoder encoder;
    lzma_stream& strm = encoder.strm;
    constexpr size_t kProgressPiece = size_t{1} << 20;
    // With a progress callback the input is fed in 1 MiB pieces; without one, it goes in whole.
    // The max with 1 only matters for empty input, where `fed` is 0, which already equals the
    // size, so the first call finishes at once. A 2.5 MiB input with progress is fed as 1, 1 and
    // 0.5 MiB, with progress reported at 1 MiB, at 2 MiB, and at 2.5 MiB at the end.
    const size_t piece = progress ? kProgressPiece : std::max<size_t>(data.size(), 1);
    // One output buffer, given to the sink each time it is full; its pages
    // are touched once, not once per byte of the stream.
    const auto out = std::make_unique_for_overwrite<uint8_t[]>(kXzPieceLen);
    size_t fed = std::min(piece, data.size());
    strm.next_in = data.data();
    strm.avail_in = fed;
    strm.next_out = out.get();
    strm.avail_out = kXzPieceLen;
    for (;;) {
        // LZMA_FINISH is passed only once the last piece has been handed over; before that
        // LZMA_RUN lets the encoder wait for more input.
        const lzma_ret ret = lzma_code(&strm, fed == data.size() ? LZMA_FINISH : LZMA_RUN);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) xz_failed(ret);
        // The buffer is passed on when full, or at stream end even if partly full, and then reset.
        // A full buffer must be drained before lzma_code can make further progress.
        if (strm.avail_out == 0 || ret == LZMA_STREAM_END) {
            const size_t n = kXzPieceLen - strm.avail_out;
            if (n > 0) sink(ByteView(out.get(), n));
            strm.next_out = out.get();
            strm.avail_out = kXzPieceLen;
        }
        if (ret == LZMA_STREAM_END) break;
        // A new piece is fed only after the encoder has taken all of the current one. Progress
        // reports the bytes fed so far, before the next piece goes in.
        if (strm.avail_in == 0 && fed < data.size()) {
            progress(fed, data.size());
            const size_t n = std::min(piece, data.size() - fed);
            strm.next_in = data.data() + fed;
            strm.avail_in = n;
            fed += n;
        }
    }
    // The closing progress call reports done equal to total, even for empty input.
    if (progress) progress(data.size(), data.size());
}

bool has_ota_magic(ByteView data) {
    return data.size() >= kOtaName.size() && std::equal(kOtaName.begin(), kOtaName.end(), data.begin());
}

bool has_xz_magic(ByteView data) {
    // kXzMagic holds the first five header bytes, and the sixth must be zero. The comparator
    // converts each char to uint8_t so that 0xFD matches on platforms where char is signed.
    return data.size() >= 6 &&
           std::equal(kXzMagic.begin(), kXzMagic.end(), data.begin(),
                      [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; }) &&
           data[5] == 0;
}

XzDecodeResult xz_decode(ByteView stream, size_t max_output) {
    XzDecodeResult r;
    lzma_stream strm = LZMA_STREAM_INIT;
    // One stream, nothing behind it: a file qmpost wrote has exactly that.
    if (lzma_stream_decoder(&strm, UINT64_C(1) << 30, 0) != LZMA_OK) {
        r.problem = "cannot start the xz decoder";
        return r;
    }
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    Bytes chunk(64 * 1024);
    for (;;) {
        strm.next_out = chunk.data();
        strm.avail_out = chunk.size();
        // The whole input was given up front, so every call may finish.
        const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
        const size_t got = chunk.size() - strm.avail_out;
        // The limit is tested before a chunk is appended, so `data` holds at most max_output bytes
        // and stops short of the chunk that would pass it.
        if (r.data.size() + got > max_output) {
            r.problem = "decodes to more than " + std::to_string(max_output) + " bytes";
            break;
        }
        r.data.insert(r.data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (ret == LZMA_STREAM_END) {
            // The stream ended but input remains, so extra bytes follow it; that is reported as a
            // problem rather than ignored.
            if (strm.avail_in != 0)
                r.problem = std::to_string(strm.avail_in) + " bytes behind the end of the xz stream";
            else
                r.ok = true;
            break;
        }
        if (ret == LZMA_OK) continue;
        switch (ret) {
            case LZMA_FORMAT_ERROR: r.problem = "not an xz stream (wrong magic)"; break;
            case LZMA_OPTIONS_ERROR: r.problem = "unsupported xz options"; break;
            case LZMA_DATA_ERROR: r.problem = "damaged xz data"; break;
            // With LZMA_FINISH and all input consumed before the stream's end, liblzma reports
            // LZMA_BUF_ERROR, which here means the stream is truncated.
            case LZMA_BUF_ERROR: r.problem = "the xz stream is cut off"; break;
            case LZMA_MEMLIMIT_ERROR:
            case LZMA_MEM_ERROR: r.problem = "the xz stream asks for too much memory"; break;
            default: r.problem = "xz decoder error " + std::to_string(static_cast<int>(ret)); break;
        }
        break;
    }
    // The decoder is freed on every path that got past starting it, so every break above leads
    // here.
    lzma_end(&strm);
    return r;
}

}  // namespace qm
