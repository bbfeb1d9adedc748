// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "libs/partition_dump.h"

namespace qm {

FWChecker::FWChecker(const std::string&) {}
bool FWChecker::dump_partition(const std::string&) { fail("partition dump is not built yet"); }
}  // namespace qm
