#pragma once
// User data encryption: the file is encrypted in place, then its key goes into
// the efuse data through the chip module's add_user_key.
#include <string_view>

#include "driver/options.h"

namespace qm {

void encrypt_user_data(const Options& args, std::string_view main_chip);

}  // namespace qm
