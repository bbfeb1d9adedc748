#pragma once
// The board run's reports told: their lines to the log, their facts to the
// run record.
#include "libs/board/partition_table_builder.h"
#include "libs/core/context.h"

namespace qm {

// Tells a size check's lines and records what it measured; returns whether
// the file fits.
bool tell_size_check(Context& ctx, const SizeCheckReport& report);

}  // namespace qm
