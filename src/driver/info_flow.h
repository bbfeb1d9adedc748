#pragma once
// The --info flow: any file qmpost reads or writes, recognised by its content
// and shown as text or JSON on standard output (docs/schema/info.schema.json).
// It is an inspection: its status comes from the structural checks, and for
// each image it says whether the signer's key was anchored.
#include <string>

#include "driver/settings.h"
#include "libs/board/artifact_info.h"
#include "libs/chips/catalogue.h"
#include "libs/core/config.h"
#include "libs/core/context.h"

namespace qm {

class RunAnchors;

// The description's options for a run: chip, efuse protection, pincode,
// secrets, and the anchors of trust.
InfoOptions info_options(const Chip* chip, const InspectSettings& settings, const Config& config, RunAnchors& anchors);

// `chip` is null when --chipname was not given: an image's chip is then taken
// from its header (a usage error when no single chip fits). A check that
// failed or could not be made ends the run with status 1 after the report.
void run_info_flow(Context& ctx, const Chip* chip, const InspectSettings& settings, const Config& config);

}  // namespace qm
