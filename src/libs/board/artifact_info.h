#pragma once
// Inspection of any file qmpost reads or writes, recognised by its content:
// an image, a partition table, an efuse data file (protected, with or without
// the pincode layer), a raw efuse map or mask, an OTA package, an xz stream, a
// hash file (data followed by its SHA-256) and a whole-flash image. The result
// is a typed description (named fields, tables, checks and the parts the file
// holds); rendering it as text or JSON is the caller's business.
//
// Nothing here throws on bad file bytes: an unrecognised, cut-off or damaged
// file is a failed check naming the field.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify.h"
#include "libs/core/bytes.h"
#include "libs/formats/efuse_data_file.h"

namespace qm {

using InfoValue = std::variant<std::string, uint64_t, bool>;

struct InfoField {
    std::string name;   // stable id, e.g. "image_offset"
    InfoValue value;
    std::string note;   // where it stands, or more on it
};

struct InfoTable {
    std::string name;                           // e.g. "partitions", "efuse_fields"
    std::vector<std::string> columns;
    std::vector<std::vector<InfoValue>> rows;   // one value per column
};

struct ArtifactInfo {
    std::string name;     // the file, or the part ("boot2", "partition FW", "payload")
    uint64_t offset = 0;  // where a part starts in the file that holds it
    uint64_t size = 0;
    std::string kind;     // see kinds below
    std::string chip;     // the chip it was read for, when one was needed
    std::vector<InfoField> fields;
    std::vector<InfoTable> tables;
    std::vector<VerifyCheck> checks;
    std::vector<ArtifactInfo> parts;

    // Over the parts too.
    size_t failures() const;
    bool passed() const { return failures() == 0; }
    const InfoField* field(std::string_view id) const;
    const InfoTable* table(std::string_view id) const;
};

// Kinds: "image", "partition_table", "efuse_data_file", "efuse_raw_map",
// "efuse_mask", "ota_package", "xz_stream", "hash_file", "whole_flash",
// "erased", "data", "unknown".

struct InfoOptions {
    const Chip* chip = nullptr;                // --chipname: images and efuse maps need it
    EfuseProtection protection;                // opens a protected efuse data file
    std::optional<std::string> pincode;        // opens its pincode layer
    bool show_secrets = false;                 // key bytes instead of "present"
};

// `name` names the file in the description. A map-sized file is a raw map
// unless its name says "mask" (a map and its mask have the same size and no
// mark of their own).
ArtifactInfo describe_artifact(ByteView data, std::string_view name, const InfoOptions& options);

}  // namespace qm
