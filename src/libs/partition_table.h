#pragma once
// Partition table builder (PtCreater) and the size checks made against it.
#include <string>

namespace qm {

class PtCreater {
public:
    // Reads the TOML partition description. Errors end the run.
    explicit PtCreater(const std::string& pt_file);
    // Writes the binary table to `out_path`.
    void create_pt_table(const std::string& out_path);
    // True when the file fits the partition named `name` (or none matches);
    // false after reporting and deleting an oversized file.
    bool check_file_overflow_by_name(const std::string& name, const std::string& path);
    // True when the firmware and its ".xz" file fit.
    bool check_fw_file_overflow(const std::string& path);
};

}  // namespace qm
