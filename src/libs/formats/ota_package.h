#pragma once
// The OTA package format and the files made from an application image.
//
// An OTA package is a 512-byte header followed by its payload (the raw image,
// or its xz stream). Header, little-endian:
//   0   name "QM31X_OTA_Ver1.0" (16 bytes)
//   16  payload kind "RAW " or "XZ  "
//   20  payload length u32
//   24  bytes 1..8
//   32  hardware version "NOV_Module_v1.1", zero-filled to 16 bytes
//   48  event version "EVENT_V1.1.1", zero-filled to 16 bytes
//   64  SHA-256 of the payload
//   96  0xFF up to 512
// A hash file is its data followed by the data's SHA-256.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/bytes.h"

namespace qm {

inline constexpr size_t kOtaHeaderLen = 512;

// Names of the five files made from an image path: for app.bin they are
// app.bin.ota, app.bin.hash, app.xz, app.xz.hash and app.xz.ota. The ".bin"
// ending is replaced; a path without it keeps its whole text and gets the
// endings appended, so a derived name is never the image itself.
struct OtaFileNames {
    std::string bin_ota, bin_hash, xz, xz_hash, xz_ota;
};
OtaFileNames ota_file_names(const std::string& image_path);

// The header for `payload`, which must be shorter than 4 GiB (checked by the caller).
Bytes ota_header(ByteView payload, bool is_xz);
// The same from the payload's length and SHA-256, for a caller that has them.
Bytes ota_header(size_t payload_len, ByteView payload_sha256, bool is_xz);

// The fields of an OTA package, as read back.
struct OtaHeader {
    std::string name;      // up to its first zero
    std::string kind;      // "RAW " or "XZ  " in a package made here
    uint32_t payload_len = 0;
    std::string hardware_version;
    std::string event_version;
    Bytes payload_digest;  // 32 bytes
};
// Reads the header of a package; nullopt when `package` is shorter than the header.
std::optional<OtaHeader> read_ota_header(ByteView package);
// True when the data start with the package name "QM31X_OTA_Ver1.0".
bool has_ota_magic(ByteView data);

// xz container, CRC-32 check, one LZMA2 filter with a 32 KiB dictionary and
// otherwise the settings of preset 6. An encoder failure is an Error.
// With `progress`, the input goes in 1 MiB pieces and progress(done, total)
// is called before each further piece and once at the end; the stream is the
// same either way. An exception thrown by `progress` ends the compression and
// passes through (how a stream running on its own thread is stopped).
using XzProgress = std::function<void(uint64_t done, uint64_t total)>;
Bytes xz_compress(ByteView data, const XzProgress& progress = {});
// The same stream given out as it is made: `sink` receives each piece of
// output, at most kXzPieceLen bytes, in order (the view lasts until the sink
// returns); `progress` is called as by xz_compress(). An exception thrown by
// either ends the compression and passes through.
inline constexpr size_t kXzPieceLen = 256 * 1024;
using XzSink = std::function<void(ByteView piece)>;
void xz_compress_stream(ByteView data, const XzSink& sink, const XzProgress& progress = {});

// An xz stream decoded to check it: the container, the LZMA2 data and the
// stream's own check. Never throws on bad bytes: `problem` says what is wrong
// (cut off, damaged, trailing bytes, or more than `max_output` decoded bytes).
inline constexpr std::string_view kXzMagic = "\xFD" "7zXZ";
struct XzDecodeResult {
    bool ok = false;
    Bytes data;            // the decoded bytes, as far as they came
    std::string problem;   // empty when ok
};
XzDecodeResult xz_decode(ByteView stream, size_t max_output = size_t{256} << 20);
bool has_xz_magic(ByteView data);

}  // namespace qm
