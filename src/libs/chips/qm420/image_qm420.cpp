// qm420 image module: earlier family, 176-byte header.
#include "libs/chips/image_module.h"

namespace qm {

const ChipImageModule& qm420_image_module();  // named in the catalogue
const ChipImageModule& qm420_image_module() {
    static const ChipImageModule m = earlier_family_image_module(176);
    return m;
}

}  // namespace qm
