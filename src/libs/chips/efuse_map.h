#pragma once
// The efuse map and mask of one update, and the --edata items.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_settings.h"
#include "libs/core/bytes.h"
#include "libs/core/context.h"

namespace qm {

// One map and mask being updated, with the lock words gathered on the way and
// files to write with the others at the end.
struct EfuseUpdate {
    Context& ctx;  // where the update says what it does
    const EfuseLayout& chip;
    Bytes map;
    Bytes mask;
    uint32_t rw_lock0 = 0;
    uint32_t rw_lock1 = 0;
    std::filesystem::path out_dir;
    std::vector<std::pair<std::filesystem::path, Bytes>> extra_files;

    // Writes `src` at `at` as a field of `len` bytes: the leading bytes of `src`
    // that fit, then zero bytes up to `len`.
    void place(size_t at, ByteView src, size_t len);
    // ORs `bits` into the map from `at` (an --edata item).
    void or_map_bytes(size_t at, ByteView bits);
    // Marks mask bytes [at, at + len) with 0xFF.
    void mark(size_t at, size_t len);
    void or_map(ByteBits b);
    void or_mask(ByteBits b);
    // Clears `clear` and then sets `set` in map byte `at`.
    void update_map_byte(size_t at, uint8_t clear, uint8_t set);
    // Clears `clear` and then sets `set` in the 32-bit little-endian map word at `at`.
    void update_map_word(size_t at, uint32_t clear, uint32_t set);
    void or_map_word(size_t at, uint32_t bits) { update_map_word(at, 0, bits); }
    void or_mask_word(size_t at, uint32_t bits);
};

// Parses --edata, "start,hex;start,hex..." (start in hex, "0x" optional). An
// odd digit count fails with the red line "[Error] The edata hex_str not
// correct hexadecimal string"; anything else malformed, or an item not wholly
// inside a map of `map_size` bytes, fails with a diagnostic. Item contents are
// never repeated in messages.
std::vector<EdataItem> parse_edata(std::string_view value, size_t map_size);

// --keyoffset: where a user key of `key_len` bytes goes, read and checked as
// the start of an --edata item. The key was once placed through --edata, and
// the messages still name the item so.
size_t parse_key_offset(std::string_view text, size_t key_len, size_t map_size);

// A public key hash in a field of `field_len` bytes from `at`, marked in the
// mask. A hash longer than its field is cut to the field with a warning (a
// 48-byte hash where the chip has a 32-byte field); a shorter one is followed
// by zero bytes. Nothing outside the field is touched.
void place_hash_field(EfuseUpdate& upd, size_t at, ByteView hash, size_t field_len);
// The chip table's plain hash field (bytes 28-59 on all chips but qm520), write-locked.
void place_pk_hash_plain(EfuseUpdate& upd, ByteView hash);
// The application's public key hash (--appkeys true) under application
// signature type `sign`, by the chip's rules; the bytes placed from
// `upd.chip.app->hash.at`, 0 where the chip stores none for that type.
size_t place_app_pk_hash(EfuseUpdate& upd, int sign, ByteView hash);

}  // namespace qm
