#pragma once
// Efuse constants of the earlier family (qm310, qm420, qm430), the same on the
// three chips, and the parts of their tables they share. A chip's table is in
// its own folder.
#include <cstdint>

#include "libs/chips/efuse_layout.h"

namespace qm::efuse_earlier {

inline constexpr size_t map_size = 128;

inline constexpr size_t keyslot0 = 28;
inline constexpr size_t keyslot1 = 44;
inline constexpr size_t keyslot2 = 60;
inline constexpr size_t keyslot3 = 76;
inline constexpr size_t keyslot4 = 92;
inline constexpr size_t keyslot5 = 108;
inline constexpr size_t keyslot6 = 124;  // end of slot 5; the lock word starts here
inline constexpr size_t rw_lock_at = 124;

// Lock word (rw_lock), bytes 124-127.
inline constexpr uint32_t wr_lock_key_slot_4_l = 1u << 13;
inline constexpr uint32_t wr_lock_key_slot_5_l = 1u << 14;
inline constexpr uint32_t wr_lock_boot_mode = 1u << 15;
inline constexpr uint32_t wr_lock_dbg_pwd = 1u << 16;
inline constexpr uint32_t wr_lock_sw_usage_0 = 1u << 17;
inline constexpr uint32_t wr_lock_wifi_mac = 1u << 18;
inline constexpr uint32_t wr_lock_key_slot_0 = 1u << 19;
inline constexpr uint32_t wr_lock_key_slot_1 = 1u << 20;
inline constexpr uint32_t wr_lock_key_slot_2 = 1u << 21;
inline constexpr uint32_t wr_lock_key_slot_3 = 1u << 22;
inline constexpr uint32_t wr_lock_key_slot_4_h = 1u << 23;
inline constexpr uint32_t wr_lock_key_slot_5_h = 1u << 24;
inline constexpr uint32_t rd_lock_dbg_pwd = 1u << 25;
inline constexpr uint32_t rd_lock_key_slot_0 = 1u << 26;
inline constexpr uint32_t rd_lock_key_slot_1 = 1u << 27;
inline constexpr uint32_t rd_lock_key_slot_2 = 1u << 28;
inline constexpr uint32_t rd_lock_key_slot_3 = 1u << 29;
inline constexpr uint32_t rd_lock_key_slot_4 = 1u << 30;
inline constexpr uint32_t rd_lock_key_slot_5 = 1u << 31;

// Byte 0: type in bits 0-1, bit 7 set with any encryption; nothing is cleared.
inline constexpr std::array<EncCode, 7> enc_codes = {{
    {0, 0x00}, {0, 0x81}, {0, 0x82}, {0, 0x83}, {0, 0}, {0, 0}, {0, 0}}};

inline constexpr PkHashRule pk_hash = {keyslot0, keyslot2 - keyslot0, wr_lock_key_slot_0 | wr_lock_key_slot_1};

inline constexpr KeyRule flash_key = {
    keyslot2, 3, false, wr_lock_key_slot_2 | rd_lock_key_slot_2,
    wr_lock_key_slot_2 | rd_lock_key_slot_2 | wr_lock_key_slot_3 | rd_lock_key_slot_3};

// Every setting ORs bits in; none clears a field first.
inline constexpr OptionPlaces options_without_keep_dbg_closed = {
    .clears_fields = false,
    .ermsb_clear = 0,
    .isp_mode_at = std::nullopt,
    .anti_rollback = std::nullopt,
    .pswd_at = 4,
    .pswd_len = 8,
    .pswd_locks = wr_lock_dbg_pwd | rd_lock_dbg_pwd,
    .hbn_jump_off = {19, 0x08},
    .keep_dbg_closed = std::nullopt,
    .hbn_sign = {18, 0x40},
    .pdelay_word_at = 16,
    .pdelay_shift = 18,  // byte 18 bits 2-3
};

// The family's table; the chips differ in where a RAM image key goes, in
// --ekeep_dbg_closed and in the default placement of a user key.
constexpr EfuseLayout layout(std::string_view name, KeyRule ram_key, OptionPlaces options,
                             std::span<const UserKeyPlacement> user_key) {
    return EfuseLayout{
        .name = name,
        .map_size = map_size,
        .reads_mask_file = false,
        .new_mask_size = map_size,
        .mask_lock_copies_map = true,
        .lock0_at = rw_lock_at,
        .lock1_at = std::nullopt,
        .enc_codes = enc_codes,
        .sign_at = 0,  // signature enabled: byte 0 bit 2
        .sign_shift = 2,
        .sign_mask_at = 0,
        .pk_hash = pk_hash,
        .place_pk_hash = nullptr,
        .key_flag = std::nullopt,
        .flash_key = flash_key,
        .ram_key = ram_key,
        .options = options,
        .check_revoke = nullptr,
        .apply_revoke = nullptr,
        .user_key = user_key,
        .app = nullptr,
    };
}

// The lock bits a user key sets on every chip of the family: the ones named
// after slot 4, wherever the key goes.
inline constexpr uint32_t user_key_locks = wr_lock_key_slot_4_l | wr_lock_key_slot_4_h | rd_lock_key_slot_4;

// RAM image key (type 1 only) in slot 5, and the user key's default place; qm420 and qm430.
inline constexpr KeyRule ram_key_slot5 = {
    keyslot5, 1, false, wr_lock_key_slot_5_l | wr_lock_key_slot_5_h | rd_lock_key_slot_5, 0};
inline constexpr UserKeyPlacement user_key_slot4[] = {{0, std::nullopt, keyslot4, rw_lock_at, user_key_locks}};

}  // namespace qm::efuse_earlier
