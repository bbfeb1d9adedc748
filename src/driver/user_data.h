#pragma once
// User data encryption: the file is encrypted in place, then its key goes into
// the efuse data through the chip module's add_user_key.
#include <string_view>

#include "driver/options.h"
#include "libs/core/bytes.h"

namespace qm {

// Encrypts --datafile in place (AES-CTR, or the XTS scheme with --xtsmode 1)
// with --key and --iv, and places the key with add_user_key for `main_chip`.
// The file is rewritten only after the key is placed, so a failed run leaves
// it untouched.
void encrypt_user_data(const Options& args, std::string_view main_chip);

// Checks the options and returns the encrypted content of --datafile; writes nothing.
Bytes make_encrypted_user_data(const Options& args);

// Checks the options and encrypts --datafile in place, without the efuse side.
void encrypt_user_data_file(const Options& args);

}  // namespace qm
