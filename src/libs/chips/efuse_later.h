#pragma once
// Efuse constants that qm510 and qm530 share (same slots and lock words), and
// the parts of the later family's tables that go with them. qm520 has a map of
// its own (qm520/efuse_qm520.cpp).
#include <cstdint>

#include "libs/chips/efuse_layout.h"

namespace qm::efuse_later {

inline constexpr size_t map_size = 512;
inline constexpr size_t mask_size = 512;  // a new mask, on every chip of the family

inline constexpr size_t keyslot0 = 28;
inline constexpr size_t keyslot1 = 44;
inline constexpr size_t keyslot2 = 60;
inline constexpr size_t keyslot3 = 76;
inline constexpr size_t keyslot3_end = 92;
inline constexpr size_t keyslot11 = 108;
inline constexpr size_t keyslot11_end = 124;
inline constexpr size_t keyslot4 = 128;
inline constexpr size_t keyslot5 = 144;
inline constexpr size_t keyslot6 = 160;
inline constexpr size_t keyslot7 = 176;
inline constexpr size_t keyslot8 = 192;
inline constexpr size_t keyslot9 = 208;
inline constexpr size_t keyslot10 = 224;
inline constexpr size_t keyslot10_end = 240;
inline constexpr size_t rw_lock0_at = 124;
inline constexpr size_t rw_lock1_at = 252;

// Lock word 0, bytes 124-127.
inline constexpr uint32_t wr_lock_boot_mode = 1u << 14;
inline constexpr uint32_t wr_lock_dbg_pwd = 1u << 15;
inline constexpr uint32_t wr_lock_wifi_mac = 1u << 16;
inline constexpr uint32_t wr_lock_key_slot_0 = 1u << 17;
inline constexpr uint32_t wr_lock_key_slot_1 = 1u << 18;
inline constexpr uint32_t wr_lock_key_slot_2 = 1u << 19;
inline constexpr uint32_t wr_lock_key_slot_3 = 1u << 20;
inline constexpr uint32_t wr_lock_sw_usage_0 = 1u << 21;
inline constexpr uint32_t wr_lock_sw_usage_1 = 1u << 22;
inline constexpr uint32_t wr_lock_sw_usage_2 = 1u << 23;
inline constexpr uint32_t wr_lock_sw_usage_3 = 1u << 24;
inline constexpr uint32_t wr_lock_key_slot_11 = 1u << 25;
inline constexpr uint32_t rd_lock_dbg_pwd = 1u << 26;
inline constexpr uint32_t rd_lock_key_slot_0 = 1u << 27;
inline constexpr uint32_t rd_lock_key_slot_1 = 1u << 28;
inline constexpr uint32_t rd_lock_key_slot_2 = 1u << 29;
inline constexpr uint32_t rd_lock_key_slot_3 = 1u << 30;
inline constexpr uint32_t rd_lock_key_slot_11 = 1u << 31;

// Lock word 1, bytes 252-255: slots 4 to 10.
constexpr uint32_t wr_lock_key_slot(int n) { return 1u << (n + 11); }
constexpr uint32_t rd_lock_key_slot(int n) { return 1u << (n + 21); }

inline constexpr PkHashRule pk_hash = {keyslot0, keyslot2 - keyslot0, wr_lock_key_slot_0 | wr_lock_key_slot_1};

// The image key, flash or RAM image alike: slot 2, or slots 2 and 3.
inline constexpr KeyRule image_key = {
    keyslot2, 6, false, wr_lock_key_slot_2 | rd_lock_key_slot_2,
    wr_lock_key_slot_2 | rd_lock_key_slot_2 | wr_lock_key_slot_3 | rd_lock_key_slot_3};

inline constexpr OptionPlaces options = {
    .clears_fields = true,
    .ermsb_clear = 0x30,
    .isp_mode_at = std::nullopt,
    .anti_rollback = ByteBits{125, 0x10},  // bit 12 of lock word 0
    .pswd_at = 4,
    .pswd_len = 16,
    .pswd_locks = wr_lock_dbg_pwd | rd_lock_dbg_pwd,
    .hbn_jump_off = {95, 0x80},
    .keep_dbg_closed = ByteBits{95, 0x40},
    .hbn_sign = {95, 0x20},
    .pdelay_word_at = 92,
    .pdelay_shift = 24,  // byte 95 bits 0-1
};

// Application key: AES-128 in slot 3, AES-256 in slots 4 and 5.
inline constexpr AppKeyRule app_keys[] = {
    {{2, 2, 2}, keyslot3, 16, wr_lock_key_slot_3 | rd_lock_key_slot_3, 0},
    {{4, 10, 12}, keyslot4, 32, 0,
     wr_lock_key_slot(4) | rd_lock_key_slot(4) | wr_lock_key_slot(5) | rd_lock_key_slot(5)},
};

// The qm510 table without its application fields and user key placements;
// qm530 starts from it and changes only what differs.
constexpr EfuseLayout qm510_layout(std::string_view name) {
    return EfuseLayout{
        .name = name,
        .map_size = map_size,
        .reads_mask_file = true,
        .new_mask_size = mask_size,
        .mask_lock_copies_map = false,
        .lock0_at = rw_lock0_at,
        .lock1_at = rw_lock1_at,
        // Byte 0 bits 0-3; XTS keeps the AES code 3 and adds (type - 3) in bits 2-3.
        .enc_codes = {{{0, 0}, {0x0F, 0x1}, {0x0F, 0x2}, {0x0F, 0x3}, {0x0F, 0x7}, {0x0F, 0xB}, {0x0F, 0xF}}},
        .sign_at = 92,  // sign_cfg, byte 92 bit 7
        .sign_shift = 7,
        .sign_mask_at = 92,
        .pk_hash = pk_hash,
        .place_pk_hash = nullptr,
        .key_flag = std::nullopt,
        .flash_key = image_key,
        .ram_key = image_key,
        .options = options,
        .check_revoke = nullptr,
        .apply_revoke = nullptr,
        .user_key = {},
        .app = nullptr,
    };
}

}  // namespace qm::efuse_later
