/*
 * Writes and reads the binary partition table. Writing packs each entry into 36 zeroed bytes, then
 * puts in front a header carrying magic, count and its own CRC, and puts behind a CRC of the entry
 * bytes. Reading is split into header, entry area and single entries. The header and area readers
 * report stored and computed CRCs instead of failing, so the caller decides what to do about a
 * mismatch or a cut-off table.
 */
#include "libs/formats/partition_table.h"

#include <algorithm>

#include "libs/core/error.h"

namespace qm {

namespace {

// The name follows type, reserved and active index. Its 9-byte field ends at byte 12, where
// address0 begins.
constexpr size_t kNameAt = 3;


}  // namespace

Bytes encode_partition_entry(const PartitionEntry& entry) {
    // At most 7 name bytes keeps the 9-byte field zero-terminated, which decode_partition_entry
    // relies on to find the name's end.
    if (entry.name.size() > kPartitionNameMaxBytes)
        fail("partition entry name of " + std::to_string(entry.name.size()) + " bytes; the table holds " +
             std::to_string(kPartitionNameMaxBytes));
    // The buffer is zero-filled, so the reserved byte and the name's padding are written as zero.
    Bytes e(kPartitionEntryLen, 0);
    e[0] = entry.type;
    e[2] = entry.active_index;
    put_bytes(e, kNameAt, entry.name, "entry name");
    write_u32_le(e, 12, entry.address0);
    write_u32_le(e, 16, entry.address1);
    write_u32_le(e, 20, entry.size0);
    write_u32_le(e, 24, entry.size1);
    write_u32_le(e, 28, entry.len);
    write_u32_le(e, 32, entry.age);
    return e;
}

Bytes encode_partition_table(std::span<const PartitionEntry> entries) {
    Bytes area;
    area.reserve(entries.size() * kPartitionEntryLen);
    for (const PartitionEntry& entry : entries) append(area, encode_partition_entry(entry));

    // Version and age stay zero, as the table format requires.
    Bytes table(kPartitionTableHeaderLen, 0);
    put_bytes(table, 0, bytes_from_string(kPartitionTableMagic));
    write_u16_le(table, 6, static_cast<uint16_t>(entries.size()));
    // The header CRC is computed after magic and count are written, since it covers bytes 0 to 11.
    put_bytes(table, 12, crc32_le_bytes(ByteView(table).first(12)));
    append(table, area);
    // The table is 16 + 36 × n + 4 bytes; 3 entries give 128.
    append(table, crc32_le_bytes(area));
    return table;
}

std::optional<PartitionTableHeader> read_partition_table_header(ByteView table) {
    if (table.size() < kPartitionTableHeaderLen) return std::nullopt;
    ByteView header = table.first(kPartitionTableHeaderLen);
    PartitionTableHeader h;
    h.magic.assign(header.begin(), header.begin() + 4);
    h.version = read_u16_le(header, 4);
    h.count = read_u16_le(header, 6);
    h.age = read_u32_le(header, 8);
    h.stored_crc.assign(header.begin() + 12, header.end());
    h.computed_crc = crc32_le_bytes(header.first(12));
    return h;
}

PartitionEntryArea read_partition_entry_area(ByteView table, uint16_t count) {
    // Computed in 64 bits, so the end offset is exact for any 16-bit count.
    const uint64_t entries_end = kPartitionTableHeaderLen + uint64_t{count} * kPartitionEntryLen;
    PartitionEntryArea area;
    area.entries = clamped_view(table, kPartitionTableHeaderLen, entries_end);
    ByteView stored = clamped_view(table, entries_end, entries_end + 4);
    area.stored_crc.assign(stored.begin(), stored.end());
    area.computed_crc = crc32_le_bytes(area.entries);
    // With count 2 the entries occupy bytes 16 to 88; a 50-byte table yields only 34 of them, so
    // complete is false.
    area.complete = area.entries.size() == size_t{count} * kPartitionEntryLen;
    return area;
}

PartitionEntry decode_partition_entry(ByteView entries, size_t index) {
    // Only whole 36-byte entries count, so an index into a trailing partial entry is an Error.
    if (index >= entries.size() / kPartitionEntryLen)
        fail("partition entry " + std::to_string(index) + " lies beyond the " + std::to_string(entries.size()) +
             " bytes of the entry area");
    ByteView e = entries.subspan(index * kPartitionEntryLen, kPartitionEntryLen);
    ByteView name_field = e.subspan(kNameAt, kPartitionNameFieldLen);
    PartitionEntry entry;
    entry.type = e[0];
    entry.active_index = e[2];
    // The name runs up to the first zero, or all 9 bytes when the field has none.
    entry.name.assign(name_field.begin(), std::find(name_field.begin(), name_field.end(), 0));
    entry.address0 = read_u32_le(e, 12);
    entry.address1 = read_u32_le(e, 16);
    entry.size0 = read_u32_le(e, 20);
    entry.size1 = read_u32_le(e, 24);
    entry.len = read_u32_le(e, 28);
    entry.age = read_u32_le(e, 32);
    return entry;
}

}  // namespace qm
