#pragma once
// Resolving --imgfile and looking up files in the board configuration directory.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/options.h"
#include "libs/partition_table.h"

namespace qm {

std::vector<std::string> get_img_file_list(const std::string& imgfile,
                                           const std::string& chipname_as_typed,
                                           const OptText& cpuid);
std::optional<std::string> get_partition_file(const std::string& dir);
std::optional<std::string> get_dts_file(const std::string& dir);
std::optional<std::string> get_boot2_file(const std::string& dir);
std::optional<std::string> get_mfg_file(const std::string& dir);
// Writes partition.bin beside `first_image`; the builder is kept for size checks.
std::unique_ptr<PtCreater> create_partition_table(const std::string& pt_file,
                                                  const std::string& first_image);
std::optional<std::string> copy_boot2_file(const std::string& boot2_file,
                                           const std::string& first_image);
std::optional<std::string> copy_mfg_file(const std::string& mfg_file,
                                         const std::string& first_image);

}  // namespace qm
