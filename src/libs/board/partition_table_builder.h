#pragma once
// The partition table builder and the size checks made against it.
//
// The builder loads the board's TOML partition description once, writes the
// binary table "partition.bin" (format: formats/partition_table.h) from its
// `pt_entry` array, and keeps the loaded description for the size checks of
// the boot2/mfg copies and the firmware.
#include <memory>
#include <string>

#include <optional>
#include <utility>
#include <vector>

#include "libs/core/bytes.h"
#include "libs/formats/partition_table.h"

namespace qm {

class PartitionTableBuilder {
public:
    // Reads and parses the TOML partition description; an unreadable or
    // malformed file is an Error naming the file.
    explicit PartitionTableBuilder(const std::string& description_file);
    ~PartitionTableBuilder();
    PartitionTableBuilder(const PartitionTableBuilder&) = delete;
    PartitionTableBuilder& operator=(const PartitionTableBuilder&) = delete;

    // Builds the binary table from `pt_entry` and writes it to `file`.
    // Returns false (nothing written) when an entry name is too long. A
    // missing or mistyped key, a type/activeindex outside 0..65535 or more
    // than 16 entries are Errors, raised before anything is written.
    bool write_table(const std::string& file);

    // The table bytes write_table would write; false on a too-long name.
    bool build_table(Bytes& out);
    // The entries of the description; nullopt (after its message) on a too-long name.
    std::optional<std::vector<PartitionEntry>> read_entries();
    // Where the two table copies go in flash: [pt_table] address0 and
    // address1, 0xE000 and 0xF000 when absent.
    std::pair<uint32_t, uint32_t> table_addresses() const;

    // True when the file fits the first partition named `partition` (case
    // ignored), when none matches, or when the check itself cannot be made;
    // false after reporting and deleting an oversized file.
    bool file_fits_partition(const std::string& partition, const std::string& file);

    // True when the application image fits size0 and its ".xz" file fits
    // size1 of the first entry of type 0 (or there is none, or the check
    // cannot be made). False after reporting; an oversized ".xz" is deleted
    // together with its ".xz.ota".
    bool firmware_fits(const std::string& file);

private:
    struct Description;
    std::string config_file_;
    std::unique_ptr<Description> config_;
};

}  // namespace qm
