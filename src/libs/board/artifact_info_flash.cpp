// Partition tables and whole-flash images described.
#include <fmt/format.h>

#include <algorithm>

#include "libs/board/artifact_describe.h"
#include "libs/board/flash_image_check.h"
#include "libs/formats/boot_header.h"
#include "libs/formats/whole_flash.h"

namespace qm::artifact {

namespace {

// Erased flash reads as this byte; region_holds reports such regions as erased.
constexpr uint8_t kErasedByte = 0xFF;

// Lowercase hex with a 0x prefix, for example 57344 gives "0xe000".
std::string hex0x(uint64_t v) { return fmt::format("{:#x}", v); }

bool all_bytes(ByteView b, uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

// The entry's name bytes taken as a string and made printable for messages and table rows.
std::string entry_name(const PartitionEntry& e) { return printable_name(std::string(e.name.begin(), e.name.end())); }

// A slot of an entry: where it lies in flash.
struct Slot {
    // A half-open range: from is included and to is not. The ends are 64-bit so that address plus
    // size cannot wrap.
    uint64_t from, to;
};
// Half-open overlap: {0x0,0x1000} and {0x1000,0x2000} do not overlap, because 0x1000 < 0x1000 is
// false.
bool overlap(Slot a, Slot b) { return a.from < b.to && b.from < a.to; }

// Adds one row per entry. The free column is size0 minus the length when the length fits, and 0
// otherwise, with a failed partition_length check. After the rows, every pair of entries is
// compared slot by slot for shared flash.
InfoTable partitions_table(const std::vector<PartitionEntry>& entries, Describe& d) {
    InfoTable t{"partitions",
                {"name", "type", "active_index", "address0", "address1", "size0", "size1", "length", "free", "age"},
                {}};
    for (const PartitionEntry& e : entries) {
        const std::string name = entry_name(e);
        // The length is compared only with size0; size1 is not checked against it.
        const bool fits = e.len <= e.size0;
        if (!fits)
            d.check(false, "partition_length", "partition " + name + " length", fmt::format("{} or less (size0)", hex0x(e.size0)),
                    hex0x(e.len));
        t.rows.push_back({name, uint64_t{e.type}, uint64_t{e.active_index}, uint64_t{e.address0}, uint64_t{e.address1},
                          uint64_t{e.size0}, uint64_t{e.size1}, uint64_t{e.len}, uint64_t{fits ? e.size0 - e.len : 0},
                          uint64_t{e.age}});
    }
    // Partitions of one table must not share flash. A table of more entries
    // than a table can hold has failed its count check already; its pairs are
    // not compared (a hostile count would make this quadratic).
    const size_t compared = entries.size() <= kPartitionEntryMax ? entries.size() : 0;
    // Each pair is tried in all four slot combinations (0/0, 0/1, 1/0, 1/1), and a slot of size
    // zero is skipped. Ends are summed in 64 bits, so 0xFFFFF000 + 0x2000 gives 0x100001000 rather
    // than wrapping to 0x1000.
    for (size_t i = 0; i < compared; ++i)
        for (size_t j = i + 1; j < compared; ++j)
            for (int si = 0; si < 2; ++si)
                for (int sj = 0; sj < 2; ++sj) {
                    const uint32_t ai = si ? entries[i].address1 : entries[i].address0;
                    const uint32_t aj = sj ? entries[j].address1 : entries[j].address0;
                    const uint32_t zi = si ? entries[i].size1 : entries[i].size0;
                    const uint32_t zj = sj ? entries[j].size1 : entries[j].size0;
                    if (zi && zj && overlap({ai, uint64_t{ai} + zi}, {aj, uint64_t{aj} + zj}))
                        d.check(false, "partition_overlap",
                                "partitions " + entry_name(entries[i]) + " and " + entry_name(entries[j]),
                                "separate flash ranges",
                                fmt::format("{}+{} overlaps {}+{}", hex0x(ai), hex0x(zi), hex0x(aj), hex0x(zj)));
                }
    return t;
}

// The tests run in order: a region starting with the boot magic is an image even if its other
// bytes are all 0xFF. An empty view means the region lies wholly past the end of the file.
std::string region_holds(ByteView region) {
    if (region.empty()) return "outside the file";
    if (has_boot_magic(region)) return "image (boot header)";
    if (all_bytes(region, kErasedByte)) return "erased (0xFF)";
    if (all_bytes(region, 0)) return "zero bytes";
    return "data";
}

// Reads both table copies; the first readable one gives the layout.
std::vector<PartitionEntry> read_table_copies(ByteView data, Describe& d, InfoTable& regions) {
    // Each copy adds its own row to the regions table. When both copies are read completely, a
    // table_copies check compares them byte for byte.
    std::vector<PartitionEntry> entries;
    std::optional<Bytes> first_copy;
    int copy = 0;
    // Each copy's area is clamped to the file, so a short file gives a shorter or empty area.
    // read_table then reports that as a failed check rather than reading past the end.
    for (size_t at : {kPartitionTableAddr0, kPartitionTableAddr1}) {
        const ByteView area = clamped_view(data, at, at + kPartitionTableAreaLen);
        const std::string where = fmt::format("partition table copy {} at {}: ", copy, hex0x(at));
        regions.rows.push_back({fmt::format("partition table copy {}", copy), uint64_t{at},
                                uint64_t{at + kPartitionTableAreaLen},
                                std::string(area.empty() ? "outside the file" : "partition table")});
        std::vector<PartitionEntry> e = read_table(area, d, where);
        // The copies are compared over the header, the entries and the 4-byte entry CRC, and only
        // when the whole area is present. The table_copies check is added once, when the second
        // complete copy is compared with the first.
        if (auto h = read_partition_table_header(area); h && read_partition_entry_area(area, h->count).complete) {
            const size_t len = kPartitionTableHeaderLen + size_t{h->count} * kPartitionEntryLen + 4;
            Bytes bytes(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(len));
            if (!first_copy) first_copy = bytes;
            else d.check(*first_copy == bytes, "table_copies", "partition table copies at 0xe000 and 0xf000", "the same table",
                         *first_copy == bytes ? "the same table" : "two different tables");
        }
        // The first copy whose read_table gives any entries supplies the layout. A copy with a bad
        // header, a cut-off area or zero entries lets the next copy decide.
        if (entries.empty()) entries = std::move(e);
        ++copy;
    }
    return entries;
}

}  // namespace

// Checks the header first and returns no entries without one. Failed magic, header CRC and count
// checks are recorded but do not stop reading. Only an entry area cut short by the file's end
// stops it. Entries are decoded even when a CRC check failed.
std::vector<PartitionEntry> read_table(ByteView data, Describe& d, const std::string& where) {
    std::vector<PartitionEntry> entries;
    const std::optional<PartitionTableHeader> h = read_partition_table_header(data);
    if (!h) {
        d.check(false, "table_header", where + "header at 0..16", "16 bytes", fmt::format("{} bytes", data.size()));
        return entries;
    }
    d.check(h->magic == bytes_from_string(kPartitionTableMagic), "table_magic", where + "magic at 0..4", "QXPT",
            bytes_to_hex(h->magic));
    d.check(h->crc_ok(), "table_header_crc", where + "header CRC at 12..16 over 0..12", bytes_to_hex(h->computed_crc),
            bytes_to_hex(h->stored_crc));
    d.check(h->count <= kPartitionEntryMax, "entry_count", where + "entry count at 6..8",
            fmt::format("{} or fewer", kPartitionEntryMax), std::to_string(h->count));
    const PartitionEntryArea area = read_partition_entry_area(data, h->count);
    // The offset where the entries end, just after the 16-byte header plus count entries. The
    // entries' 4-byte CRC follows it, so the area needs end + 4 bytes.
    const size_t end = kPartitionTableHeaderLen + size_t{h->count} * kPartitionEntryLen;
    if (!area.complete) {
        d.check(false, "entries", where + fmt::format("{} entries at 16..{} and their CRC", h->count, end + 4),
                fmt::format("{} bytes", end + 4), fmt::format("{} bytes", data.size()));
        return entries;
    }
    d.check(area.crc_ok(), "entries_crc", where + fmt::format("entry CRC at {}..{} over 16..{}", end, end + 4, end),
            bytes_to_hex(area.computed_crc), bytes_to_hex(area.stored_crc));
    // The cap stops a count over kPartitionEntryMax, already reported by entry_count, from
    // decoding more than a table can hold.
    for (size_t i = 0; i < h->count && i < kPartitionEntryMax; ++i) entries.push_back(decode_partition_entry(area.entries, i));
    return entries;
}

// The header is read a second time only for its version, count and age fields. The table is built
// even from an empty list of entries, so a bad file still gets its checks.
ArtifactInfo describe_partition_table(ByteView data, std::string name) {
    ArtifactInfo a = start(data, std::move(name), "partition_table");
    Describe d(a);
    const std::vector<PartitionEntry> entries = read_table(data, d, "");
    if (auto h = read_partition_table_header(data)) {
        d.field("version", uint64_t{h->version});
        d.field("entry_count", uint64_t{h->count});
        d.field("age", uint64_t{h->age});
    }
    a.tables.push_back(partitions_table(entries, d));
    return a;
}

// The regions table starts with the two table-copy rows and gets boot2 inserted at its front. Then
// each partition slot is added in table order. boot2 is always described as an image. A partition
// slot becomes a part only when it holds the boot magic and shares no flash with anything
// described before. Past kMaxDepth, describe_content is called with kMaxDepth + 1 instead of
// describing the image.
ArtifactInfo describe_whole_flash(ByteView data, std::string name, const InfoOptions& options, int depth) {
    ArtifactInfo a = start(data, std::move(name), "whole_flash");
    Describe d(a);
    if (options.chip) a.chip = std::string(options.chip->name);
    InfoTable regions{"regions", {"region", "from", "to", "holds"}, {}};
    // At most the 16 entries a table holds (read_table stops there).
    const std::vector<PartitionEntry> entries = read_table_copies(data, d, regions);
    d.field("partition_count", uint64_t{entries.size()});
    a.tables.push_back(partitions_table(entries, d));

    // boot2 from address 0, up to the first table copy.
    const ByteView boot2 = clamped_view(data, kBoot2Addr, kPartitionTableAddr0);
    // Inserted at the front so the boot2 row comes before the table-copy rows that
    // read_table_copies has already added.
    regions.rows.insert(regions.rows.begin(), std::vector<InfoValue>{std::string("boot2"), uint64_t{kBoot2Addr},
                                                                     uint64_t{kPartitionTableAddr0}, region_holds(boot2)});
    // Described even when the region is empty or erased; describe_image's own checks report it.
    a.parts.push_back(describe_image(boot2, "boot2", options));
    a.parts.back().offset = kBoot2Addr;

    // Each stretch of the file is described once: a slot that overlaps one
    // described before (a hostile table may point every entry at the whole
    // file) is listed, and its overlap has failed the table's checks.
    std::vector<Slot> described = {{kBoot2Addr, kPartitionTableAddr1 + kPartitionTableAreaLen}};
    for (const PartitionEntry& e : entries) {
        const std::string pname = entry_name(e);
        for (int slot = 0; slot < 2; ++slot) {
            const uint32_t addr = slot ? e.address1 : e.address0;
            const uint32_t size = slot ? e.size1 : e.size0;
            // A size of zero marks an unused slot; it gets neither a row nor a part.
            if (size == 0) continue;
            const ByteView region = clamped_view(data, addr, uint64_t{addr} + size);
            const Slot here{addr, uint64_t{addr} + size};
            const bool fresh = std::none_of(described.begin(), described.end(), [&](Slot s) { return overlap(s, here); });
            std::string holds = fresh ? region_holds(region) : "not described: it overlaps a region described before";
            // The cut-off note applies only to a region partly inside the file. One wholly outside
            // already reads "outside the file".
            if (fresh && region.size() < size && !region.empty())
                holds += fmt::format(" (cut off at the end of the file, {} of {} bytes)", region.size(), size);
            regions.rows.push_back({fmt::format("{} {}", pname, slot), uint64_t{addr}, uint64_t{addr} + size, holds});
            // A slot without the boot magic is listed but not added to described. A later image
            // slot may overlap it and still be described.
            if (!fresh || !has_boot_magic(region)) continue;
            described.push_back(here);
            a.parts.push_back(depth < kMaxDepth ? describe_image(region, fmt::format("partition {} {}", pname, slot), options)
                                                : describe_content(region, fmt::format("partition {} {}", pname, slot),
                                                                   options, kMaxDepth + 1));
            a.parts.back().offset = addr;
        }
    }
    a.tables.push_back(std::move(regions));
    return a;
}

}  // namespace qm::artifact
