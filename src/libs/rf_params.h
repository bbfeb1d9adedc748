#pragma once
// RF parameters: devicetree source to tagged blob, and placement into images.
#include <string>

namespace qm {

// Writes the RF parameter blob of `dts_file` into `image_file`. Errors end the run.
void append_dts_file(const std::string& dts_file, const std::string& image_file);

}  // namespace qm
