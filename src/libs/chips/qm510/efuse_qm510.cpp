// qm510 efuse table: the later family's 512-byte map as it is told in full;
// qm530 differs from it in a few places.
#include "libs/chips/efuse_later.h"

namespace qm {

namespace {
using namespace efuse_later;

// Application fields: both types in byte 223 (the last byte of keyslot9).
constexpr AppHashRule app_hash[] = {{-1, 32, {511, 0x0C}}};
// Signature type in byte 223 bits 2-3, encryption type in bits 4-7.
constexpr AppFields app{.type_word_at = 220, .sign = {26, 2}, .encryption = {28, 4}, .sign_mask = {223, 0xFF},
                        .enc_mask = {{{223, 0xF0}, {223, 0x00}}}, .hash = {416, 508, app_hash}, .key_rules = app_keys};

// Default user key: 16 bytes in slot 3 (AES-128), 32 bytes in slots 4 and 5 (AES-256).
constexpr UserKeyPlacement user_key[] = {
    {16, ByteBits{0, 0x01}, keyslot3, rw_lock0_at, wr_lock_key_slot_3 | rd_lock_key_slot_3},
    {32, ByteBits{0, 0x03}, keyslot4, rw_lock1_at,
     wr_lock_key_slot(4) | rd_lock_key_slot(4) | wr_lock_key_slot(5) | rd_lock_key_slot(5)},
};
}  // namespace

extern const EfuseLayout qm510_efuse_layout;  // named in the catalogue
constinit const EfuseLayout qm510_efuse_layout = [] {
    EfuseLayout layout = efuse_later::qm510_layout("qm510");
    layout.user_key = user_key;
    layout.app = &app;
    return layout;
}();

}  // namespace qm
