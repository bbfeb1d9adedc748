// qm310 efuse table: the earlier family's map, with the RAM image key in slot 4
// and the boot ROM's keep-debug-closed bit at byte 18 bit 7.
#include "libs/chips/efuse_earlier.h"

namespace qm {

namespace {
using namespace efuse_earlier;

constexpr KeyRule ram_key = {keyslot4, 1, false, wr_lock_key_slot_4_l | wr_lock_key_slot_4_h | rd_lock_key_slot_4, 0};

constexpr OptionPlaces options = [] {
    OptionPlaces o = options_without_keep_dbg_closed;
    o.keep_dbg_closed = ByteBits{18, 0x80};
    return o;
}();

// Default user key: AES-128 type bits in byte 0, the key from byte 76 (slot 3),
// and lock bits 13, 23 and 30 (the bits named after slot 4).
constexpr UserKeyPlacement user_key[] = {{0, ByteBits{0, 0x01}, keyslot3, rw_lock_at, user_key_locks}};
}  // namespace

extern const EfuseLayout qm310_efuse_layout;  // named in the catalogue
constinit const EfuseLayout qm310_efuse_layout = layout("qm310", ram_key, options, user_key);

}  // namespace qm
