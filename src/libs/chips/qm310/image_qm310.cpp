// qm310 image module: earlier family, 176-byte header.
#include "libs/chips/image_module.h"

namespace qm {

const ChipImageModule& qm310_image_module() {
    static const ChipImageModule m{
        .header = earlier_family_header(176),
        .ram_rule = RamRule::xip_address,
        .adjust_ram_address = false,
    };
    return m;
}

}  // namespace qm
