#pragma once
// RF parameters: devicetree source to tagged blob, and placement into images.
#include <string>

#include "libs/core/bytes.h"

namespace qm {

// Encodes the RF parameters of the devicetree source file `dts` as the tagged
// blob: lower-case hex text, two digits per byte, the marker first. Every
// failure (unreadable file, invalid source, unusable value) throws
// dts::DtsError naming the file, line and column.
std::string chip_dts2hex(const std::string& dts);

// Writes `dts_bytearray` right after the "KVRFPARA" magic of image `bin` and
// rewrites the image. Returns false, leaving the file alone, when the magic is
// at none of its places. A read or write failure ends the run (status 1).
bool parse_rfpa(const std::string& bin, ByteView dts_bytearray);

// Writes the RF parameter blob of `dts_file` into `image_file`. Errors end the run.
void append_dts_file(const std::string& dts_file, const std::string& image_file);

}  // namespace qm
