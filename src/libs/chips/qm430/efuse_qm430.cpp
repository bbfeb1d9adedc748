// qm430 efuse table: the earlier family's map, with the RAM image key in slot 5
// and no keep-debug-closed bit (the same table as the other slot-5 chip).
#include "libs/chips/efuse_earlier.h"

namespace qm {

extern const EfuseLayout qm430_efuse_layout;  // named in the catalogue
constinit const EfuseLayout qm430_efuse_layout =
    efuse_earlier::layout("qm430", efuse_earlier::ram_key_slot5, efuse_earlier::options_without_keep_dbg_closed,
                          efuse_earlier::user_key_slot4);

}  // namespace qm
