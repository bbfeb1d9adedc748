// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "libs/chips/efuse.h"

namespace qm {

// Each stub leaves its parameters unnamed and unused and fails with one shared message, so
// whichever of the four entry points a caller reaches, no efuse data is read or written.
void img_update_efuse_data(std::string_view, const Options&, const OptText&, int, const OptBytes&, int,
                           const OptBytes&, int, const OptBytes&, bool) { fail("efuse configuration is not built yet"); }
void img_update_appkey_efuse_data(std::string_view, const Options&, const OptText&, int, const OptBytes&, int,
                                  const OptBytes&, bool) { fail("efuse configuration is not built yet"); }
void add_user_key(std::string_view, const Options&) { fail("efuse configuration is not built yet"); }
void update_efuse_data(std::string_view, const Options&) { fail("efuse configuration is not built yet"); }
}  // namespace qm
