// qm520 efuse table: a 128-byte map of its own, with the image key from byte 12,
// the public key hash field at bytes 64-95 (or in the flash OTP region) and a
// single lock word.
#include "libs/chips/efuse_later.h"
#include "libs/chips/efuse_map.h"
#include "libs/chips/efuse_pk_hash.h"

namespace qm {

namespace {

constexpr size_t map_size = 128;

constexpr size_t keyslot_0 = 12;
constexpr size_t keyslot_1 = 28;
constexpr size_t keyslot_2 = 44;
constexpr size_t keyslot_2_end = 60;
constexpr size_t keyslot_3 = 64;
constexpr size_t keyslot_4 = 80;
constexpr size_t keyslot_4_end = 96;
constexpr size_t rw_lock0_at = 124;

// Lock word 0, bytes 124-127 (there is no lock word 1).
constexpr uint32_t rd_lock_key_slot_pkhash_0_1 = 1u << 14;
constexpr uint32_t wr_lock_boot_mode = 1u << 15;
constexpr uint32_t wr_lock_wifi_mac = 1u << 16;
constexpr uint32_t wr_lock_key_slot_0 = 1u << 17;
constexpr uint32_t wr_lock_key_slot_1 = 1u << 18;
constexpr uint32_t wr_lock_dbg_pwd = 1u << 19;
constexpr uint32_t wr_lock_key_slot_2_0 = 1u << 20;
constexpr uint32_t wr_lock_key_slot_2_1 = 1u << 21;
constexpr uint32_t wr_lock_key_slot_pkhash_0 = 1u << 22;
constexpr uint32_t wr_lock_key_slot_pkhash_1 = 1u << 23;
constexpr uint32_t wr_lock_key_slot_pkhash_2 = 1u << 24;
constexpr uint32_t rd_lock_key_slot_pkhash_2 = 1u << 25;
constexpr uint32_t wr_lock_key_usb_pid_vid = 1u << 26;
constexpr uint32_t rd_lock_key_slot_0 = 1u << 27;
constexpr uint32_t rd_lock_key_slot_1 = 1u << 28;
constexpr uint32_t rd_lock_key_dbg_pwd = 1u << 29;
constexpr uint32_t rd_lock_key_slot_2_0 = 1u << 30;
constexpr uint32_t rd_lock_key_slot_2_1 = 1u << 31;

constexpr uint32_t wr_lock_pkhash_all =
    wr_lock_key_slot_pkhash_0 | wr_lock_key_slot_pkhash_1 | wr_lock_key_slot_pkhash_2;

// Byte 118 bits 4-5: where the public key hash lives.
constexpr size_t pk_hash_place_at = 118;
constexpr uint8_t pk_hash_in_flash_otp = 0x10;
constexpr uint8_t pk_hash_in_efuse = 0x20;
constexpr ByteBits full_pk_hash_in_efuse = {119, 0x40};

void place_pk_hash(EfuseUpdate& upd, ByteView hash, const PkHashPlacement& placement) {
    if (placement.to_flash_otp) {
        if (placement.trim_to_192) upd.ctx.info("[Warning]: pkh192 was ignored");
        upd.update_map_byte(pk_hash_place_at, 0x30, pk_hash_in_flash_otp);
        upd.extra_files.emplace_back("pk_hash_to_flash_otp.bin", Bytes(hash.begin(), hash.end()));
        return;
    }
    upd.update_map_byte(pk_hash_place_at, 0x30, pk_hash_in_efuse);
    if (hash.size() == 48) {
        // The first 32 bytes fill the hash field, the last 16 go to keyslot_1.
        place_hash_field(upd, keyslot_3, hash.first(32), keyslot_4_end - keyslot_3);
        place_hash_field(upd, keyslot_1, hash.subspan(32), keyslot_2 - keyslot_1);
        upd.rw_lock0 |= wr_lock_pkhash_all | wr_lock_key_slot_1;
    } else if (hash.size() == 32 && placement.trim_to_192) {
        // The first 192 bits, in the last 24 bytes of the field.
        place_hash_field(upd, keyslot_3 + 8, hash.first(24), 24);
        upd.rw_lock0 |= wr_lock_key_slot_pkhash_1 | wr_lock_key_slot_pkhash_2;
    } else if (hash.size() == 32) {
        upd.or_map(full_pk_hash_in_efuse);
        place_hash_field(upd, keyslot_3, hash, keyslot_4_end - keyslot_3);
        upd.rw_lock0 |= wr_lock_pkhash_all;
    }
}

// What place_pk_hash placed, read back: the hash kept in the flash OTP
// region, a 48-byte hash split over the field and keyslot_1, the first 192
// bits in the field's last 24 bytes, or the whole field.
void read_pk_hashes(ByteView map, EfusePkHashes& out) {
    if ((map[pk_hash_place_at] & 0x30) == pk_hash_in_flash_otp) {
        out.elsewhere = "the public key hash is kept in the flash OTP region (byte " + std::to_string(pk_hash_place_at) +
                        " bits 4-5)";
        return;
    }
    constexpr size_t tail_len = keyslot_2 - keyslot_1;
    constexpr size_t trim_192_at = keyslot_3 + 8;
    const Bytes wide = get_bytes(map, keyslot_3, keyslot_4_end - keyslot_3);
    const Bytes tail = get_bytes(map, keyslot_1, tail_len);
    if (!is_all_zero(tail)) {
        Bytes w = wide;
        append(w, tail);
        add_pk_hash(out,
                    efuse_bytes_text(keyslot_3, keyslot_4_end) + " and " +
                        efuse_bytes_text(keyslot_1, keyslot_1 + tail_len),
                    w, keyslot_3, keyslot_1);
    }
    if (is_all_zero(get_bytes(map, keyslot_3, trim_192_at - keyslot_3)))
        add_pk_hash(out, efuse_bytes_text(trim_192_at, keyslot_4_end) + " (first 192 bits)",
                    get_bytes(map, trim_192_at, keyslot_4_end - trim_192_at), trim_192_at);
    else
        add_pk_hash(out, efuse_bytes_text(keyslot_3, keyslot_4_end), wide, keyslot_3);
}

constexpr KeyRule key_rule(bool sized_by_key) {
    return {keyslot_0, 4, sized_by_key, wr_lock_key_slot_0 | rd_lock_key_slot_0,
            wr_lock_key_slot_0 | rd_lock_key_slot_0 | wr_lock_key_slot_1 | rd_lock_key_slot_1};
}

// Application fields: signature type in byte 125 bits 2-3, encryption type in
// bits 4-5; an AES-128 application key in keyslot_1; no application hash.
constexpr AppKeyRule app_keys[] = {{{2, 2, 2}, keyslot_1, 16, wr_lock_key_slot_1 | rd_lock_key_slot_1, 0}};
constexpr AppFields app{.type_word_at = 124, .sign = {10, 2}, .encryption = {12, 2}, .sign_mask = {125, 0xFF},
                        .enc_mask = {{{125, 0xF0}, {125, 0x00}}}, .hash = {}, .key_rules = app_keys,
                        .encrypt_log = "Encrypt efuse data with appkeys"};

constexpr OptionPlaces options = {
    .clears_fields = true,
    .ermsb_clear = 0x18,
    .isp_mode_at = 119,
    .anti_rollback = ByteBits{1, 0x02},
    .pswd_at = keyslot_2,
    .pswd_len = 8,
    .pswd_locks = wr_lock_dbg_pwd | rd_lock_key_dbg_pwd,
    .hbn_jump_off = {118, 0x80},
    .keep_dbg_closed = ByteBits{118, 0x40},
    .hbn_sign = {118, 0x08},
    .pdelay_word_at = 116,
    .pdelay_shift = 15,  // byte 117 bit 7 (low bit) and byte 118 bit 0 (high bit)
};
}  // namespace

extern const EfuseLayout qm520_efuse_layout;  // named in the catalogue
constinit const EfuseLayout qm520_efuse_layout = {
    .name = "qm520",
    .map_size = map_size,
    .reads_mask_file = true,
    .new_mask_size = efuse_later::mask_size,
    .mask_lock_copies_map = false,
    .lock0_at = rw_lock0_at,
    .lock1_at = std::nullopt,
    // Byte 0: XTS sets bits 0-2 and keeps bit 3.
    .enc_codes = {{{0, 0}, {0x0F, 0x1}, {0x0F, 0x2}, {0x0F, 0x3}, {0x07, 0x7}, {0x07, 0x7}, {0x07, 0x7}}},
    .sign_at = 115,  // sign_cfg, byte 115 bits 1-2
    .sign_shift = 1,
    .sign_mask_at = 115,
    .pk_hash = {keyslot_3, keyslot_4_end - keyslot_3, wr_lock_pkhash_all},
    .place_pk_hash = place_pk_hash,
    .read_pk_hashes = read_pk_hashes,
    .pk_hash_revoke_at = std::nullopt,
    .key_flag = ByteBits{116, 0x10},
    .flash_key = key_rule(false),
    // A RAM image's key is placed by its length.
    .ram_key = key_rule(true),
    .options = options,
    .check_revoke = nullptr,
    .apply_revoke = nullptr,
    .user_key = {},
    .app = &app,
};

}  // namespace qm
