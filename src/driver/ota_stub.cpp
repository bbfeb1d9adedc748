// Placeholder until this subsystem lands; every entry point ends the run.
#include "libs/core/errors.h"
#include "driver/ota_files.h"

namespace qm {

void firmware_create_ota_file(std::string_view, const std::string&) { fail("OTA files are not built yet"); }
}  // namespace qm
