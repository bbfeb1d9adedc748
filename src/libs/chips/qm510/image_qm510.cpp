// qm510 image module: later family. A 48-byte hash enlarges the header; RAM
// images move their load address between the header and the segment header.
#include "libs/chips/image_module.h"

namespace qm {

const ChipImageModule& qm510_image_module();  // named in the catalogue
const ChipImageModule& qm510_image_module() {
    static const ChipImageModule m{
        .header = later_family_header(WideHash::enlarge_header),
        .ram_rule = RamRule::xip_address,
        .adjust_ram_address = true,
        // With keys of its own the application's AES-192 key has no efuse
        // field: the image would be encrypted with a key the chip never gets.
        .hooks = {.check_key = [](const ImageSettings& s, size_t key_len) {
                      if (key_len == 24 && s.app_keys == AppKeys::separate) fail_configuration_not_supported();
                  },
                  .app_sign_type = [](int sign) { return sign > 0 ? 2 : 0; },
                  .app_encrypt_type = app_encrypt_type_by_table},
    };
    return m;
}

}  // namespace qm
