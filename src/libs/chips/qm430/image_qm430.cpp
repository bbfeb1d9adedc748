// qm430 image module: earlier family, 240-byte header. A RAM image's segment
// header stands directly behind the whole header (240..256), so that the
// header CRC at 236..240 never lands on segment bytes.
#include "libs/chips/image_module.h"

namespace qm {

const ChipImageModule& qm430_image_module();  // named in the catalogue
const ChipImageModule& qm430_image_module() {
    static const ChipImageModule m = earlier_family_image_module(240);
    return m;
}

}  // namespace qm
