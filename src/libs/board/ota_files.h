#pragma once
// The OTA package, xz copy and hash files of the application image (their
// format: formats/ota_package.h).
#include <string>

namespace qm {

// Writes the five files of the image at `path`; any failure logs the reason
// and ends with the Error "[Error] Create ota file failed".
void write_ota_files(const std::string& path);

}  // namespace qm
