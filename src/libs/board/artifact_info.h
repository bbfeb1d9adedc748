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
#include <functional>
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

// The kind a file is recognised as by its bytes (and, for a hash file or a
// mask the bytes cannot tell, by its name), before anything is described.
std::string artifact_kind_of(ByteView data, std::string_view name, const Chip* chip = nullptr);

// `name` names the file in the description. A map-sized file is a mask when
// its bytes say so (a key slot all 0xFF), a raw map when they say that (a
// key slot holding a key); otherwise its name decides ("mask" in it), and
// the description says so.
ArtifactInfo describe_artifact(ByteView data, std::string_view name, const InfoOptions& options);

// The outcome of a description: --info asks that every check passed and none
// was left unchecked; --verify also that it holds an image and that every
// image in it is anchored, with a key given confirmed.
struct ArtifactVerdict {
    bool passed = false;
    std::string text;  // "PASS, 12 checks", "FAIL, 1 of 12 checks failed", "not trusted: ..."
};
ArtifactVerdict info_verdict(const ArtifactInfo& info);
ArtifactVerdict verify_verdict(const ArtifactInfo& info);
size_t count_checks(const ArtifactInfo& info);
// Every check of the tree, parts after their container.
void collect_checks(const ArtifactInfo& info, std::vector<VerifyCheck>& out);

}  // namespace qm
