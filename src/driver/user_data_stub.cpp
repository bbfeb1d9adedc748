// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "driver/user_data.h"

namespace qm {

void encrypt_user_data(const Options&, std::string_view) { fail("user data encryption is not built yet"); }
}  // namespace qm
