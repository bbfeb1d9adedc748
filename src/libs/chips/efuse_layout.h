#pragma once
// The constant table of one chip's efuse map. The family code in efuse_update.cpp
// reads every offset, bit and rule from here; each chip folder defines its table
// (named in the catalogue) and the few functions that truly differ (qm520 and
// qm530 public key hash placement and its reading back, qm530 hash slot
// revocation).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "libs/chips/efuse_settings.h"
#include "libs/core/bytes.h"

namespace qm {

struct EfuseUpdate;
struct EfusePkHashes;

// Bits OR-ed into one byte.
struct ByteBits {
    size_t at;
    uint8_t bits;
};

// Encryption type code in byte 0: the bits cleared first, then the bits set.
struct EncCode {
    uint8_t clear;
    uint8_t value;
};

// Where an image key goes. Type 1 takes a 16-byte region, types 2 up to
// `widest_type` a 32-byte one (the key followed by zero bytes); other types
// place nothing. With `sized_by_key` the key's own length decides instead.
struct KeyRule {
    size_t at;
    int widest_type;
    bool sized_by_key;
    uint32_t locks_16;  // lock word 0 bits for a 16-byte region
    uint32_t locks_32;  // lock word 0 bits for a 32-byte region
};

// Where an image key of efuse encryption type `type` goes: 16 or 32 bytes
// from `rule.at`, or 0 for nowhere.
constexpr size_t key_region(const KeyRule& rule, int type, size_t key_len) {
    if (rule.sized_by_key) return key_len <= 16 ? 16 : 32;
    if (type == 1) return 16;
    if (type >= 2 && type <= rule.widest_type) return 32;
    return 0;
}

// The plain public key hash field: `len` bytes from `at`, write-locked.
struct PkHashRule {
    size_t at;
    size_t len;
    uint32_t locks;  // lock word 0 bits
};

// Places of the security options (step 5 of every update).
struct OptionPlaces {
    bool clears_fields;                     // later family: a field is cleared before it is set
    uint8_t ermsb_clear;                    // byte 0 bits cleared by --ermsb (0: no effect)
    std::optional<size_t> isp_mode_at;      // --eisp_mode byte
    std::optional<ByteBits> anti_rollback;  // --eanti_rollback true
    size_t pswd_at;
    size_t pswd_len;
    uint32_t pswd_locks;                    // OR-ed into lock word 0 of map and mask
    ByteBits hbn_jump_off;                  // --ehbn_jump false
    std::optional<ByteBits> keep_dbg_closed;  // --ekeep_dbg_closed true
    ByteBits hbn_sign;                      // --ehbn_sign true
    size_t pdelay_word_at;                  // --eflash_pdelay: two bits of this word
    int pdelay_shift;
};

// Default place of a user key (user data flow) for keys of `key_len` bytes (0:
// any length). Written the way --edata items are: OR-ed into the map, nothing
// marked in the mask.
struct UserKeyPlacement {
    size_t key_len;
    std::optional<ByteBits> type_bits;  // the key's encryption type code in byte 0
    size_t key_at;
    size_t lock_word_at;
    uint32_t locks;                     // OR-ed into the lock word at `lock_word_at`
};

// Application hash: with application signature type `sign` (-1: any), `len`
// bytes of the hash are stored and `bits` are set.
struct AppHashRule {
    int sign;
    size_t len;
    ByteBits bits;
};

// Application key: with one of `types`, `len` key bytes go to `at`.
struct AppKeyRule {
    std::array<int, 3> types;
    size_t at;
    size_t len;
    uint32_t locks0;
    uint32_t locks1;
};

// The application fields of the later family (update_app_key_efuse).
// A field of `width` bits from bit `shift` of a 32-bit word.
struct BitField {
    int shift;
    int width;
    constexpr uint32_t mask() const { return ((1u << width) - 1) << shift; }
};

// Where the application's public key hash goes; no rules: no application hash.
struct AppHash {
    size_t at = 0;
    size_t mask_mark = 0;  // mask byte marked 0xFF when a hash is stored
    std::span<const AppHashRule> rules;
};

struct AppFields {
    size_t type_word_at;               // word holding both type fields
    BitField sign;                     // cleared, then set to the signature type
    BitField encryption;               // cleared, then set to the encryption type
    ByteBits sign_mask;                // mask byte set to `bits` (0xFF)
    std::array<ByteBits, 2> enc_mask;  // mask bits OR-ed for the encryption type
    AppHash hash;
    std::span<const AppKeyRule> key_rules;
    std::string_view encrypt_log = "Encrypt efuse data";
};

struct EfuseLayout {
    std::string_view name;
    size_t map_size;
    bool reads_mask_file;          // later family: marks accumulate in the existing mask
    size_t new_mask_size;          // mask used when none is read
    bool mask_lock_copies_map;     // earlier family: mask lock word = merged map lock word
    size_t lock0_at;
    std::optional<size_t> lock1_at;

    std::array<EncCode, 7> enc_codes;  // by flash encryption type 0..6
    size_t sign_at;
    int sign_shift;
    size_t sign_mask_at;

    PkHashRule pk_hash;
    // Replaces the plain placement where the chip has more to it (qm520, qm530).
    void (*place_pk_hash)(EfuseUpdate&, ByteView hash, const PkHashPlacement&);
    // Reads back what place_pk_hash placed, into `out` (efuse_pk_hash.h); null:
    // the plain field `pk_hash`.
    void (*read_pk_hashes)(ByteView map, EfusePkHashes& out) = nullptr;
    // The byte whose bits 4-7 revoke public key hash slots 0 to 3 (qm530).
    std::optional<size_t> pk_hash_revoke_at = std::nullopt;

    std::optional<ByteBits> key_flag;  // set in map and mask whenever an image key is placed
    KeyRule flash_key;
    KeyRule ram_key;

    OptionPlaces options;

    // qm530: --pkhash_slot_revoke, checked before anything is written (also against the slot
    // the update places a public key hash in) and applied after --edata.
    void (*check_revoke)(const PkHashPlacement&, bool places_hash);
    void (*apply_revoke)(EfuseUpdate&, const PkHashPlacement&);

    // Empty: a user key needs --keyoffset ("Not yet supported" without it).
    std::span<const UserKeyPlacement> user_key;

    const AppFields* app;          // null in the earlier family
};

}  // namespace qm
