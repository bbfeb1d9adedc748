#pragma once
// The binary partition table, all fields little-endian:
//   header (16): "QXPT", version u16 = 0, entry count u16, age u32 = 0,
//                CRC-32 of header bytes 0..11
//   entry  (36): type u8, reserved u8 = 0, active index u8, name[9] (UTF-8,
//                zero-filled, at most 7 bytes used), address0, address1,
//                size0, size1, len, age (u32 each)
//   trailer (4): CRC-32 of all entry bytes
// The writer is used by the partition table builder, the reader by the
// whole-flash check; both live here with the constants.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "libs/core/bytes.h"

namespace qm {

inline constexpr std::string_view kPartitionTableMagic = "QXPT";
inline constexpr size_t kPartitionTableHeaderLen = 16;
inline constexpr size_t kPartitionEntryLen = 36;
inline constexpr size_t kPartitionNameFieldLen = 9;
inline constexpr size_t kPartitionNameMaxBytes = 7;
inline constexpr size_t kPartitionEntryMax = 16;

struct PartitionEntry {
    uint8_t type = 0;
    uint8_t active_index = 0;
    Bytes name;  // UTF-8 bytes, at most kPartitionNameMaxBytes when written
    uint32_t address0 = 0, address1 = 0;
    uint32_t size0 = 0, size1 = 0;
    uint32_t len = 0;
    uint32_t age = 0;
};

// One 36-byte entry; a name longer than kPartitionNameMaxBytes is an Error.
Bytes encode_partition_entry(const PartitionEntry& entry);
// The whole table: header, entries, entry CRC.
Bytes encode_partition_table(std::span<const PartitionEntry> entries);

struct PartitionTableHeader {
    Bytes magic;  // 4 bytes
    uint16_t version = 0;
    uint16_t count = 0;
    uint32_t age = 0;
    Bytes stored_crc;    // bytes 12..15
    Bytes computed_crc;  // CRC-32 of bytes 0..11
    bool crc_ok() const { return stored_crc == computed_crc; }
};
// The header at the start of `table`; nullopt when fewer than 16 bytes are there.
std::optional<PartitionTableHeader> read_partition_table_header(ByteView table);

// The entry area that `count` announces, as far as `table` holds it.
struct PartitionEntryArea {
    ByteView entries;    // the entry bytes present (short when the table is cut off)
    Bytes stored_crc;    // the trailer bytes present (fewer than 4 when cut off)
    Bytes computed_crc;  // CRC-32 of the entry bytes present
    bool complete = false;  // every entry is present
    bool crc_ok() const { return complete && stored_crc == computed_crc; }
};
PartitionEntryArea read_partition_entry_area(ByteView table, uint16_t count);

// Entry `index` of a complete area; the name is the field up to its first zero.
PartitionEntry decode_partition_entry(ByteView entries, size_t index);

}  // namespace qm
