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
#include "libs/core/context.h"
#include "libs/core/file_io.h"
#include "libs/core/run_record.h"
#include "libs/formats/partition_table.h"

namespace qm {

// What a size check found: the sizes it compared (for the run record) and
// the lines the run tells about it, in order.
struct SizeCheckReport {
    bool fits = true;
    std::vector<SizeCheckRecord> measured;
    std::vector<LogLine> lines;
};

// What a size check measures: a file as the run leaves it, by the size of
// its bytes, or why its bytes could not be had.
struct CheckedFile {
    std::string path;
    std::optional<uint64_t> size;
    std::string error;  // when there is no size: the system's reason
};

// The bytes a step holds for `path`, as a size check measures them.
CheckedFile checked_file(const std::string& path, ByteView bytes);
// `path` read once, through the run's batch (a staged output is read as it
// stands), for a size check of a file whose bytes no step holds.
CheckedFile read_checked_file(const OutputBatch* outputs, const std::string& path);

class PartitionTableBuilder {
public:
    // Reads and parses the TOML partition description; an unreadable or
    // malformed file is an Error naming the file.
    explicit PartitionTableBuilder(const std::string& description_file);
    ~PartitionTableBuilder();
    PartitionTableBuilder(const PartitionTableBuilder&) = delete;
    PartitionTableBuilder& operator=(const PartitionTableBuilder&) = delete;

    // Builds the binary table from `pt_entry` and writes it to `file`. A
    // missing or mistyped key, a type/activeindex outside 0..65535, more than
    // 16 entries or a name too long are Errors, raised before anything is
    // written. Unknown keys and overlapping partitions are warned about
    // through `ctx`.
    void write_table(Context& ctx, const std::string& file);

    // The table bytes write_table would write.
    Bytes build_table(Context& ctx);
    // The entries of the description.
    std::vector<PartitionEntry> read_entries(Context& ctx);
    // Where the two table copies go in flash: [pt_table] address0 and
    // address1, 0xE000 and 0xF000 when absent.
    std::pair<uint32_t, uint32_t> table_addresses() const;

    // Size checks measure the bytes handed in and remove oversized files
    // through `outputs`, the run's batch.
    //
    // The size check of `file` against the first partition named `partition`
    // (case ignored). It passes when none matches or when the check itself
    // cannot be made (the report's line says why); an oversized file is
    // deleted.
    SizeCheckReport check_file_fits(OutputBatch* outputs, const std::string& partition, const CheckedFile& file);

    // The size checks of the application image against size0 and of its ".xz"
    // file (`xz`, named as ota_file_names(image.path) names it) against size1
    // of the first entry of type 0; passes when there is none or when the
    // check cannot be made. An oversized ".xz" is deleted together with its
    // ".xz.ota".
    SizeCheckReport check_firmware_fits(OutputBatch* outputs, const CheckedFile& image, const CheckedFile& xz);

private:
    struct Description;
    std::string config_file_;
    std::unique_ptr<Description> config_;
};

}  // namespace qm
