// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "driver/file_resolution.h"

namespace qm {

// None of these has a return statement: the call to fail is the whole body, and its message names
// the step the run reached, e.g. "board directory lookup" for any of the four get_*_file lookups.
std::vector<std::string> get_img_file_list(const std::string&, const std::string&, const OptText&) { fail("image file resolution is not built yet"); }
std::optional<std::string> get_partition_file(const std::string&) { fail("board directory lookup is not built yet"); }
std::optional<std::string> get_dts_file(const std::string&) { fail("board directory lookup is not built yet"); }
std::optional<std::string> get_boot2_file(const std::string&) { fail("board directory lookup is not built yet"); }
std::optional<std::string> get_mfg_file(const std::string&) { fail("board directory lookup is not built yet"); }
// The partition table builder is never created here, so the size checks that would keep it are
// never reached.
std::unique_ptr<PtCreater> create_partition_table(const std::string&, const std::string&) { fail("partition table is not built yet"); }
std::optional<std::string> copy_boot2_file(const std::string&, const std::string&) { fail("boot2 copy is not built yet"); }
std::optional<std::string> copy_mfg_file(const std::string&, const std::string&) { fail("mfg copy is not built yet"); }
}  // namespace qm
