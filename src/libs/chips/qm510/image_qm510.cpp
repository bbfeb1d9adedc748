// qm510 image module: later family. A 48-byte hash enlarges the header; RAM
// images move their load address between the header and the segment header.
#include "libs/chips/image_module.h"

namespace qm {

const ChipImageModule& qm510_image_module() {
    static const ChipImageModule m{
        .name = "qm510",
        .family = Family::later,
        .header = later_family_header(),
        .key_sel = 3,
        .ram_rule = RamRule::xip_address,
        .adjust_ram_address = true,
        .wide_hash = WideHash::enlarge_header,
        .app_sign_type = [](int sign) { return sign > 0 ? 2 : 0; },
        .app_encrypt_type = app_encrypt_type_by_table,
    };
    return m;
}

}  // namespace qm
