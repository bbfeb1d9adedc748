#pragma once
// Image post-processing of the six chip modules: boot header, pipeline,
// signing, encryption and the hand-off to the efuse configuration.
#include <string_view>

#include "driver/options.h"

namespace qm {

// Processes the image named by args.imgfile and writes the result.
void firmware_post_proc(std::string_view chip, Options& args);

}  // namespace qm
