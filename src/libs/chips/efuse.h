#pragma once
// Efuse configuration of the six chip modules: the efuse map and mask, their
// files, and the settings that images, user keys and security options write.
// Every function takes the working (main) chip name first.
#include <optional>
#include <string>
#include <string_view>

#include "driver/options.h"
#include "libs/core/bytes.h"

namespace qm {

using OptBytes = std::optional<Bytes>;

// One efuse update (all six chips). `cfg` is the output directory (absent or
// empty: current directory; ignored with --edatafile_in). Errors end the run.
void img_update_efuse_data(std::string_view chip, const Options& args, const OptText& cfg,
                           int sign, const OptBytes& pk_hash, int flash_encryp_type,
                           const OptBytes& flash_key, int sec_eng_key_sel,
                           const OptBytes& sec_eng_key, bool security);

// Application key fields of the later family; reads efusedata.bin in `cfg`.
void img_update_appkey_efuse_data(std::string_view chip, const Options& args, const OptText& cfg,
                                  int sign, const OptBytes& pk_hash, int flash_encryp_type,
                                  const OptBytes& flash_key, bool security);

// Chip module entry points of the efuse side.
void add_user_key(std::string_view chip, const Options& args);
void update_efuse_data(std::string_view chip, const Options& args);

}  // namespace qm
