#pragma once
// The efuse map and mask of one update, their files and the --edata items.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_settings.h"
#include "libs/core/bytes.h"

namespace qm {

inline constexpr size_t kEfuseHeaderLen = 4096;  // header of a protected efuse data file

// ORs data2[0..len) into data1[0..len) and returns data1.
Bytes bytearray_data_merge(Bytes data1, ByteView data2, size_t len);

// Protected form: 4096-byte header (CRC-32 of the plain map in bytes 0-3, all
// else zero) followed by the map under AES-128-CBC with the security key and IV.
Bytes efuse_protect_data(ByteView map);

// Content of an efuse data file: a file of 4096 bytes or less is the plain map;
// a longer one is decrypted (logging "Decrypt efuse data") and its CRC checked.
// Unreadable files and an encrypted part that is not a multiple of 16 bytes end
// the run with a diagnostic naming the file.
struct EfuseFileContent {
    Bytes map;
    bool crc_ok = true;
};
EfuseFileContent read_efuse_data_file(const std::filesystem::path& path);

// One map and mask being updated, with the lock words gathered on the way and
// files to write with the others at the end.
struct EfuseUpdate {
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

// Parses "start,hex;start,hex...". An odd digit count logs the red error line
// and ends the run; anything else malformed, or an item not wholly inside a
// map of `map_size` bytes, ends it with a diagnostic. Item contents are not
// repeated in messages, since a placed user key travels in this option.
std::vector<EdataItem> parse_edata(std::string_view value, size_t map_size);

// A public key hash in a field of `field_len` bytes from `at`, marked in the
// mask. A hash longer than its field is cut to the field with a warning (a
// 48-byte hash where the chip has a 32-byte field); a shorter one is followed
// by zero bytes. Nothing outside the field is touched.
void place_hash_field(EfuseUpdate& upd, size_t at, ByteView hash, size_t field_len);
// The chip table's plain hash field (bytes 28-59 on all chips but qm520), write-locked.
void place_pk_hash_plain(EfuseUpdate& upd, ByteView hash);

}  // namespace qm
