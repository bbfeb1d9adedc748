// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "driver/efuse_file.h"

namespace qm {

void deal_efuse_file(const Options&, const OptText&) { fail("efuse file flow is not built yet"); }
}  // namespace qm
