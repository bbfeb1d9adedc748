#pragma once
// User data encryption: the file is encrypted in place, then its key goes into
// the efuse data through the chip module's add_user_key.
#include <string_view>

#include "driver/options.h"

namespace qm {

// Encrypts --datafile in place (AES-CTR, or the XTS scheme with --xtsmode 1)
// with --key and --iv, then calls add_user_key for `main_chip`.
void encrypt_user_data(const Options& args, std::string_view main_chip);

// The first half of encrypt_user_data: checks the options, encrypts the file
// in place and returns. Every check runs before the file is touched.
void encrypt_user_data_file(const Options& args);

}  // namespace qm
