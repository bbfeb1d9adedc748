#pragma once
// Placing RF parameters into images: the area starts with the magic
// "KVRFPARA" 1024 bytes after the header region (two boot headers, one, or
// none) and the blob goes right behind the magic.
#include <string>

#include "libs/core/bytes.h"

namespace qm {

// Writes `blob` right after the magic of image `bin` and rewrites the image.
// Returns false, leaving the file alone, when the magic is at none of its
// places. A read or write failure is an Error ("Append dts file failed").
bool place_rf_blob(const std::string& bin, ByteView blob);

// Encodes the RF parameters of `dts_file` and places them into `image_file`;
// a source that cannot be encoded is an Error ("Create failed").
void place_rf_params(const std::string& dts_file, const std::string& image_file);

}  // namespace qm
