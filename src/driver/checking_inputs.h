#pragma once
// What the checking flows (--verify, --info, --checkpartition) read besides
// their options: the file, bounded; the anchors of trust for each chip an
// image is read for; the chip of an image whose --chipname was not given.
#include <map>
#include <optional>
#include <string>

#include "driver/settings.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify_report.h"
#include "libs/core/config.h"

namespace qm {

// The biggest file --verify, --info and --checkpartition read: the largest
// flash of the catalogue and a container's header around it.
inline constexpr uint64_t kCheckedFileLimit = kLargestFlashSize + 4096;
// Read through `outputs`, the run's batch: an efuse anchor may be a file the run wrote.
Bytes read_file_to_check(const OutputBatch* outputs, const std::string& path);

// The efuse anchor of trust: the public key hashes of an efuse data file
// (plain or protected) or a raw map, read for the chip. A file that cannot be
// opened under the protection key or pincode sets `efuse_problem`.
void load_efuse_anchor(const OutputBatch* outputs, const Chip& chip, const std::string& path, const EfuseProtection& protection,
                       const std::optional<std::string>& pincode, ImageVerifyOptions& options);

// The anchors and key of a run, made for each chip an image is read for (an
// efuse map is read with that chip's layout).
class RunAnchors {
public:
    // `flow` names the document of --format json ("verify", "info", "checkpartition")
    // for a usage error (a --pincode the efuse anchor has no use for).
    RunAnchors(const InspectSettings& settings, const Config& config, const OutputBatch* outputs, std::string flow = {})
        : settings_(settings), config_(config), outputs_(outputs), flow_(std::move(flow)) {}
    const ImageVerifyOptions& for_chip(const Chip& chip);
    bool any() const;
    // Some image was checked with them (for_chip was asked).
    bool used() const { return !made_.empty(); }

private:
    const InspectSettings& settings_;
    const Config& config_;
    const OutputBatch* outputs_;
    std::string flow_;
    std::map<const Chip*, ImageVerifyOptions> made_;
};

// The chip an image is read for: --chipname, else the one chip whose layout
// the boot header fits (`note` says so). No chip or several fitting is a usage
// error (status 2) naming them; a --chipname the header does not fit while
// others do leaves the "fits the layout of ..." hint in `hint`.
const Chip& image_chip(const Chip* given, ByteView image, std::string& note, std::string& hint);

}  // namespace qm
