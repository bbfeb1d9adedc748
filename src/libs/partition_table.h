#pragma once
// Partition table builder (PtCreater) and the size checks made against it.
//
// The builder loads the board's TOML partition description once, writes the
// binary table "partition.bin" from its `pt_entry` array, and keeps the loaded
// description for the size checks of the boot2/mfg copies and the firmware.
//
// Binary layout (all fields little-endian):
//   header (16): "QXPT", version u16 = 0, entry count u16, age u32 = 0,
//                CRC-32 of header bytes 0..11
//   entry  (36): type u8, reserved u8 = 0, active index u8, name[9] (UTF-8,
//                zero-filled, at most 7 bytes used), address0, address1,
//                size0, size1, len, age (u32 each)
//   trailer (4): CRC-32 of all entry bytes
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libs/core/bytes.h"

namespace qm {

inline constexpr size_t kPtHeaderLen = 16;
inline constexpr size_t kPtEntryLen = 36;
inline constexpr size_t kPtNameMaxBytes = 7;

class PtCreater {
public:
    static constexpr size_t entry_max = 16;

    // Reads and parses the TOML partition description; an unreadable or
    // malformed file ends the run (status 1, diagnostic naming the file).
    explicit PtCreater(const std::string& config_file);
    ~PtCreater();
    PtCreater(const PtCreater&) = delete;
    PtCreater& operator=(const PtCreater&) = delete;

    // Builds the binary table from `pt_entry` and writes it to `file`.
    // Returns false (nothing written) when an entry name is too long. A
    // missing or mistyped key, a type/activeindex outside 0..65535 or more
    // than entry_max entries end the run with status 1 before anything is
    // written.
    bool create_pt_table(const std::string& file);

    // The table bytes create_pt_table would write; false on a too-long name.
    bool build_pt_table(Bytes& out);

    // True when the file fits the first partition named `pt_name` (case
    // ignored), when none matches, or when the check itself cannot be made;
    // false after reporting and deleting an oversized file.
    bool check_file_overflow_by_name(const std::string& pt_name, const std::string& file);

    // True when the application image fits size0 and its ".xz" file fits
    // size1 of the first entry of type 0 (or there is none, or the check
    // cannot be made). False after reporting; an oversized ".xz" is deleted
    // together with its ".xz.ota".
    bool check_fw_file_overflow(const std::string& file);

private:
    struct Description;
    std::string config_file_;
    std::unique_ptr<Description> config_;
};

}  // namespace qm
