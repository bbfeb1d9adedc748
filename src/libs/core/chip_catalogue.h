#pragma once
// The chips the tool knows, their aliases, the OTA texts and the boot header
// places that the whole-flash checker reads.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/bytes.h"

namespace qm {

const std::vector<std::string>& get_chip_name();          // the eleven accepted names
std::string get_nicky_name(std::string_view name);        // alias -> main chip name
bool is_later_family(std::string_view main_chip);         // qm510, qm520, qm530
Bytes get_ota_header_name();                              // "QM31X_OTA_Ver1.0" (16 bytes)
Bytes get_ota_hw_version_name();                          // "NOV_Module_v1.1" (15 bytes)
size_t get_bootheader_len(std::string_view main_chip);    // 0 for an unknown name
// (image offset field, image length field, image hash field)
std::array<size_t, 3> get_bootheader_info(std::string_view main_chip);
bool get_bootheader_crc_ignore(std::string_view main_chip, ByteView header);
// (sign, encrypt)
std::pair<int, int> get_bootheader_secure_boot_flag(std::string_view main_chip, ByteView header);
// IV and its CRC (20 bytes, fewer at the end of the image), empty when not encrypted.
Bytes get_aes_iv(std::string_view main_chip, ByteView image);

}  // namespace qm
