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
        .hooks = {.app_sign_type = [](int sign) { return sign > 0 ? 2 : 0; },
                  .app_encrypt_type = app_encrypt_type_by_table},
    };
    return m;
}

}  // namespace qm
