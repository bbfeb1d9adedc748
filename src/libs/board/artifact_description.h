#pragma once
// What the inspection of a file returns: its kind, named fields, tables,
// checks and the parts it holds, and the options it is made with.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify_report.h"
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
    // An image: how far it is trusted, its key, and the bytes no signature covers.
    std::optional<Trust> trust;
    bool key_given = false, key_confirmed = false;
    std::vector<UnguardedRange> unguarded;
    std::string chip_note;  // how the chip was found, when not by --chipname

    // Over the parts too.
    size_t failures() const;
    size_t not_checked() const;
    bool passed() const { return failures() == 0 && not_checked() == 0; }
    const InfoField* field(std::string_view id) const;
    const InfoTable* table(std::string_view id) const;
};

// Kinds: "image", "partition_table", "efuse_data_file", "efuse_raw_map",
// "efuse_mask", "ota_package", "xz_stream", "hash_file", "whole_flash",
// "erased", "data", "not_checked", "unknown".

struct InfoOptions {
    const Chip* chip = nullptr;                // --chipname; else an image's chip is taken from its header
    EfuseProtection protection;                // opens a protected efuse data file
    std::optional<std::string> pincode;        // opens its pincode layer
    bool show_secrets = false;                 // key bytes instead of "present"
    // The anchors of trust and key for images of a chip (null: none given).
    std::function<const ImageVerifyOptions*(const Chip&)> anchors;
};

}  // namespace qm
