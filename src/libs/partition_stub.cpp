// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "libs/partition_table.h"

namespace qm {

PtCreater::PtCreater(const std::string&) { fail("partition table is not built yet"); }
void PtCreater::create_pt_table(const std::string&) {}
bool PtCreater::check_file_overflow_by_name(const std::string&, const std::string&) { return true; }
bool PtCreater::check_fw_file_overflow(const std::string&) { return true; }
}  // namespace qm
