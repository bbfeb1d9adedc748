// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "libs/rf_params.h"

namespace qm {

void append_dts_file(const std::string&, const std::string&) { fail("RF parameter placement is not built yet"); }
}  // namespace qm
