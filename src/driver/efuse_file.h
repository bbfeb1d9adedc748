#pragma once
// Efuse data file flow: check, dump and pincode protection.
#include "driver/options.h"

namespace qm {

void deal_efuse_file(const Options& args, const OptText& edatafile_in);

}  // namespace qm
