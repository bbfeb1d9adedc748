// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "libs/chips/image.h"

namespace qm {

void firmware_post_proc(std::string_view, Options&) { fail("image post-processing is not built yet"); }
}  // namespace qm
