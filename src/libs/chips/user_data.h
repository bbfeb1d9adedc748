#pragma once
// User data encryption: a data file is encrypted in place (AES-CTR, or the
// XTS scheme over 32-byte data units) and its key goes into the efuse data
// files beside it.
#include <filesystem>
#include <optional>
#include <string_view>

#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_settings.h"
#include "libs/core/bytes.h"
#include "libs/core/context.h"

namespace qm {

struct UserDataSettings {
    std::filesystem::path data_file;   // --datafile
    Bytes key;                         // --key: 16, 24 or 32 bytes; 32 with XTS
    Bytes iv;                          // --iv: 16 bytes, the last four zero
    bool xts = false;                  // --xtsmode 1
    std::optional<size_t> key_offset;  // --keyoffset: where the key goes in the efuse map
};

// The encrypted form of `data`. AES-CTR takes the IV as its first counter
// block; the XTS scheme numbers its units from 0 and tweaks unit n with n
// (four bytes, little-endian) followed by IV bytes 0-11. XTS data that is not
// a whole number of 16-byte blocks is an Error naming `name`.
Bytes encrypt_user_data(ByteView data, const UserDataSettings& settings, std::string_view name);

// Encrypts the data file in place and places its key in the efuse data files
// of the file's directory (add_user_key). The file is rewritten only after the
// key is placed, so a failed run leaves it as it was.
void run_user_data_flow(Context& ctx, const EfuseLayout& chip, const EfuseSettings& efuse, const UserDataSettings& settings);

}  // namespace qm
