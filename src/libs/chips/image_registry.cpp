// Maps a main chip name to its image module.
#include "libs/chips/image_module.h"
#include "libs/core/errors.h"

namespace qm {

const ChipImageModule& chip_image_module(std::string_view main_chip) {
    for (auto* get : {qm310_image_module, qm420_image_module, qm430_image_module, qm510_image_module,
                      qm520_image_module, qm530_image_module}) {
        const ChipImageModule& m = get();
        if (m.name == main_chip) return m;
    }
    fail("no image module for chip \"" + std::string(main_chip) + "\"");
}

}  // namespace qm
