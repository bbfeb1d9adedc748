// The binary partition table reader: header, entry area and each entry.
#include "fuzz/fuzz_support.h"
#include "libs/core/error.h"
#include "libs/formats/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qm::ByteView table = qmfuzz::view(data, size);
    try {
        auto header = qm::read_partition_table_header(table);
        if (!header) return 0;
        qm::PartitionEntryArea area = qm::read_partition_entry_area(table, header->count);
        if (area.complete)
            for (size_t i = 0; i < header->count; ++i) qm::decode_partition_entry(area.entries, i);
    } catch (const qm::Error&) {
    }
    return 0;
}
