// qm530 efuse table: qm510's map and lock words, with the XTS type code 0xB,
// sign_cfg at byte 99, the key bit at byte 93, the ISP mode at byte 98, three
// more public key hash slots (bytes 288-431, lock bits in bytes 510-511), their
// revocation bits at byte 111 and the application fields at byte 124.
#include "libs/chips/efuse_later.h"
#include "libs/chips/efuse_map.h"
#include "libs/chips/efuse_pk_hash.h"
#include "libs/core/error.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qm {

namespace {
using namespace efuse_later;

constexpr size_t pk_hash_slot1 = 288;     // slots 1 to 3 follow each other, 48 bytes apart
constexpr size_t pk_hash_slot_len = 48;
constexpr size_t pk_hash_slot_locks_at = 508;  // bits 18-26 of this word: three per slot
constexpr size_t pk_hash_revoke_at = 111;      // bits 4-7: slots 0 to 3

// A 48-byte hash in slot 0 keeps its last 16 bytes in keyslot8.
void place_slot0_hash(EfuseUpdate& upd, ByteView hash) {
    if (hash.size() == 48) {
        place_hash_field(upd, keyslot0, hash.first(32), 32);
        place_hash_field(upd, keyslot8, hash.subspan(32), 16);
    } else {
        place_hash_field(upd, keyslot0, hash, 32);
    }
}

void place_pk_hash(EfuseUpdate& upd, ByteView hash, const PkHashPlacement& placement) {
    const bool long_hash = hash.size() == 48;
    if (!placement.slot) {
        place_slot0_hash(upd, hash);
        upd.rw_lock0 |= wr_lock_key_slot_0 | wr_lock_key_slot_1;
        if (long_hash) upd.rw_lock1 |= wr_lock_key_slot(8);
        return;
    }
    // With a slot chosen, its lock bits go straight into the map, not the mask.
    const int slot = *placement.slot;
    if (slot == 0) {
        place_slot0_hash(upd, hash);
        upd.or_map_word(rw_lock0_at, wr_lock_key_slot_0 | wr_lock_key_slot_1);
        if (long_hash) upd.or_map_word(rw_lock1_at, wr_lock_key_slot(8));
        return;
    }
    if (slot < 1 || slot > 3) fail("public key hash slot " + std::to_string(slot) + " is not one of 0, 1, 2, 3");
    const size_t len = long_hash ? 48 : 32;
    place_hash_field(upd, pk_hash_slot1 + pk_hash_slot_len * static_cast<size_t>(slot - 1), hash, len);
    // One lock bit per 16 bytes of hash written.
    const uint32_t bits = (1u << (len / 16)) - 1;
    upd.or_map_word(pk_hash_slot_locks_at, bits << (18 + 3 * (slot - 1)));
}

void check_revoke(const PkHashPlacement& placement, bool places_hash) {
    if (!placement.revoked_slots) return;
    const std::vector<long long>& revoked = *placement.revoked_slots;
    for (long long slot : revoked)
        if (slot < 0 || slot > 3) fail_error_line("The value of pkhash_slot_revoke is not among 0, 1, 2, or 3");
    // The boot ROM skips a revoked slot, so a key hash placed there leaves
    // the image without a key it accepts.
    const int slot = placement.slot.value_or(0);
    if (places_hash && std::find(revoked.begin(), revoked.end(), slot) != revoked.end())
        fail_error_line(fmt::format(
            "The public key hash would be placed in slot {} ({}), which --pkhash_slot_revoke {} revokes: the image "
            "could not boot, nothing written",
            slot, placement.slot ? fmt::format("--pkhash_slot {}", slot) : "the default slot, --pkhash_slot not given",
            fmt::join(revoked, ",")));
}

void apply_revoke(EfuseUpdate& upd, const PkHashPlacement& placement) {
    if (!placement.revoked_slots) return;
    for (long long slot : *placement.revoked_slots)
        upd.or_map({pk_hash_revoke_at, static_cast<uint8_t>(1u << (slot + 4))});
}

// What place_pk_hash placed, read back: slot 0 (a 48-byte hash with its tail
// in keyslot8) and slots 1 to 3, each marked when its revocation bit is set.
void read_pk_hashes(ByteView map, EfusePkHashes& out) {
    const uint8_t revoke = map[pk_hash_revoke_at];
    const bool slot0_revoked = (revoke >> 4 & 1) != 0;
    const Bytes slot0 = get_bytes(map, keyslot0, 32);
    const Bytes tail = get_bytes(map, keyslot8, 16);
    if (!is_all_zero(tail)) {
        Bytes w = slot0;
        append(w, tail);
        add_pk_hash(out,
                    "slot 0, " + efuse_bytes_text(keyslot0, keyslot0 + 32) + " and " +
                        efuse_bytes_text(keyslot8, keyslot8 + 16),
                    w, keyslot0, keyslot8, slot0_revoked);
    } else {
        add_pk_hash(out, "slot 0, " + efuse_bytes_text(keyslot0, keyslot0 + 32), slot0, keyslot0, 0, slot0_revoked);
    }
    for (int slot = 1; slot <= 3; ++slot) {
        const size_t at = pk_hash_slot1 + pk_hash_slot_len * static_cast<size_t>(slot - 1);
        Bytes field = get_bytes(map, at, pk_hash_slot_len);
        // A 32-byte hash leaves the last 16 bytes of its slot empty.
        if (is_all_zero(ByteView(field).subspan(32))) field.resize(32);
        const size_t len = field.size();
        add_pk_hash(out, "slot " + std::to_string(slot) + ", " + efuse_bytes_text(at, at + len), std::move(field), at, 0,
                    (revoke >> (4 + slot) & 1) != 0);
    }
}

// Application fields: signature type in byte 124 bits 4-6, encryption type in
// bits 7-10 of the word at bytes 124-127.
constexpr AppHashRule app_hash[] = {{2, 32, {255, 0x06}}, {4, 48, {255, 0x0E}}};
constexpr AppFields app{.type_word_at = 124, .sign = {4, 3}, .encryption = {7, 4}, .sign_mask = {124, 0xFF},
                        .enc_mask = {{{124, 0x80}, {125, 0x80}}}, .hash = {448, 252, app_hash}, .key_rules = app_keys};

}  // namespace

extern const EfuseLayout qm530_efuse_layout;  // named in the catalogue
constinit const EfuseLayout qm530_efuse_layout = [] {
    EfuseLayout layout = efuse_later::qm510_layout("qm530");
    layout.enc_codes[4] = layout.enc_codes[5] = layout.enc_codes[6] = {0x0F, 0xB};
    layout.sign_at = 99;  // sign_cfg, byte 99 bits 0-1, marked at mask byte 98
    layout.sign_shift = 0;
    layout.sign_mask_at = 98;
    layout.place_pk_hash = place_pk_hash;
    layout.read_pk_hashes = read_pk_hashes;
    layout.pk_hash_revoke_at = pk_hash_revoke_at;
    layout.key_flag = ByteBits{93, 0x10};
    layout.options.isp_mode_at = 98;
    layout.check_revoke = check_revoke;
    layout.apply_revoke = apply_revoke;
    layout.app = &app;
    return layout;
}();

}  // namespace qm
