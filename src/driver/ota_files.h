#pragma once
// OTA package, xz copy and hash files of the application image.
#include <string>
#include <string_view>

namespace qm {

void firmware_create_ota_file(std::string_view main_chip, const std::string& path);

}  // namespace qm
