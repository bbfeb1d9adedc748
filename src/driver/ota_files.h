#pragma once
// OTA package, xz copy and hash files of the application image.
//
// For an image app.bin the files are app.bin.ota, app.bin.hash, app.xz,
// app.xz.hash and app.xz.ota, in that directory. Each OTA package is a
// 512-byte header followed by its payload (the raw image, or the xz bytes).
#include <string>
#include <string_view>

#include "libs/core/bytes.h"

namespace qm {

inline constexpr size_t kOtaHeaderLen = 512;

// Names of the five files made from an image path. The ".bin" ending is
// replaced; a path without that ending (or with ".bin" only elsewhere, say in
// a directory name) keeps its whole text and gets the endings appended, so a
// derived name is never the image itself.
struct OtaFileNames {
    std::string bin_ota, bin_hash, xz, xz_hash, xz_ota;
};
OtaFileNames get_ota_file_names(const std::string& image_path);

// The 512-byte header for `payload` ("RAW " or "XZ  " kind). The payload must
// be shorter than 4 GiB (checked by the caller). The chip name does not change
// the header.
Bytes chip_mfg_ota_header(std::string_view chip, ByteView payload, bool is_xz);

// xz container, CRC-32 check, one LZMA2 filter with a 32 KiB dictionary and
// otherwise the settings of preset 6. An encoder failure ends the run.
Bytes xz_compress(ByteView data);

// Writes the five files of `path`; any failure logs the reason and
// "[Error] Create ota file failed" and ends the run with status 1.
void firmware_create_ota_file(std::string_view main_chip, const std::string& path);

}  // namespace qm
