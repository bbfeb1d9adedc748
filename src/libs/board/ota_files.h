#pragma once
// The OTA package, xz copy and hash files of the application image (their
// format: formats/ota_package.h).
#include <string>

#include "libs/formats/ota_package.h"

namespace qm {

// Writes the five files of the image at `path`; any failure logs the reason
// and ends with the Error "[Error] Create ota file failed". `xz_progress` is
// passed to the xz compression.
void write_ota_files(const std::string& path, const XzProgress& xz_progress = {});

}  // namespace qm
