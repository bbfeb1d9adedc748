#pragma once
// Inside the inspection of files (artifact_info.cpp): the pieces each kind's
// description is built from, shared by the files that describe images and
// containers, partition tables and whole-flash images, and efuse files.
#include <string>
#include <vector>

#include "libs/board/artifact_description.h"
#include "libs/formats/partition_table.h"

namespace qm::artifact {

// Files inside files (an OTA payload's xz stream's image) are described down
// to this depth; deeper ones are reported as not checked.
inline constexpr int kMaxDepth = 3;

class Describe {
public:
    explicit Describe(ArtifactInfo& out) : out_(out) {}
    void field(std::string name, InfoValue value, std::string note = {}) {
        out_.fields.push_back({std::move(name), std::move(value), std::move(note)});
    }
    void check(bool ok, std::string id, std::string field, std::string expected, std::string found,
               std::string note = {}) {
        out_.checks.push_back({std::move(id), std::move(field), ok ? CheckStatus::pass : CheckStatus::fail,
                               std::move(expected), std::move(found), std::move(note)});
    }
    void status(CheckStatus s, std::string id, std::string field, std::string note) {
        out_.checks.push_back({std::move(id), std::move(field), s, {}, {}, std::move(note)});
    }

private:
    ArtifactInfo& out_;
};

ArtifactInfo start(ByteView data, std::string name, std::string kind);
ArtifactInfo describe_content(ByteView data, std::string name, const InfoOptions& options, int depth);
ArtifactInfo describe_image(ByteView data, std::string name, const InfoOptions& options);

// Partition tables and whole-flash images (artifact_info_flash.cpp).
std::vector<PartitionEntry> read_table(ByteView data, Describe& d, const std::string& where);
ArtifactInfo describe_partition_table(ByteView data, std::string name);
ArtifactInfo describe_whole_flash(ByteView data, std::string name, const InfoOptions& options, int depth);

// Efuse files (artifact_info_efuse.cpp).
ArtifactInfo describe_protected_efuse(ByteView data, std::string name, const InfoOptions& options);
ArtifactInfo describe_plain_efuse(ByteView data, std::string name, const InfoOptions& options);
// For a map-sized file: true for a mask; `by_name` set when only the name told.
bool map_sized_file_is_mask(const Chip& chip, ByteView data, std::string_view name, bool& by_name);

}  // namespace qm::artifact
