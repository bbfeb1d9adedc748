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
#include <string>
#include <string_view>
#include <vector>

#include "libs/board/artifact_description.h"
#include "libs/chips/catalogue.h"
#include "libs/core/bytes.h"

namespace qm {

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
