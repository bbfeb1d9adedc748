#pragma once
// Image post-processing of the six chip modules: boot header, pipeline,
// signing, encryption and the hand-off to the efuse configuration.
#include <string_view>

#include "driver/options.h"
#include "libs/chips/image_module.h"

namespace qm {

// Processes the image named by args.imgfile and writes the result; its efuse
// updates go to `efuse`.
void firmware_post_proc(std::string_view chip, Options& args, const EfuseSink& efuse);

}  // namespace qm
