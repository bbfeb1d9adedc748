#pragma once
// The --verify flow: a file checked against its chip, the anchors of trust and
// the key given, reported as text or JSON on standard output. An image is
// verified directly; a container (OTA package, xz stream, hash file,
// whole-flash image) has its own digest or CRC checked and the images inside
// verified with the same anchors.
#include <map>
#include <string>

#include "driver/settings.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify.h"
#include "libs/core/config.h"

namespace qm {

// The biggest file --verify, --info and --checkpartition read: the largest
// flash of the catalogue and a container's header around it.
inline constexpr uint64_t kInspectInputLimit = kLargestFlashSize + 4096;
Bytes read_inspected_file(const std::string& path);

// The efuse anchor of trust: the public key hashes of an efuse data file
// (plain or protected) or a raw map, read for the chip. A file that cannot be
// opened under the protection key or pincode sets `efuse_problem`.
void load_efuse_anchor(const Chip& chip, const std::string& path, const EfuseProtection& protection,
                       const std::optional<std::string>& pincode, ImageVerifyOptions& options);

// The anchors and key of a run, made for each chip an image is read for (an
// efuse map is read with that chip's layout).
class RunAnchors {
public:
    RunAnchors(const InspectSettings& settings, const Config& config) : settings_(settings), config_(config) {}
    const ImageVerifyOptions& for_chip(const Chip& chip);
    bool any() const;

private:
    const InspectSettings& settings_;
    const Config& config_;
    std::map<const Chip*, ImageVerifyOptions> made_;
};

// The chip an image is read for: --chipname, else the one chip whose layout
// the boot header fits (`note` says so). No chip or several fitting is a usage
// error (status 2) naming them; a --chipname the header does not fit while
// others do leaves the "fits the layout of ..." hint in `hint`.
const Chip& image_chip(const Chip* given, ByteView image, std::string& note, std::string& hint);

// The report as text (one line a check) and as JSON (docs/schema/verify.schema.json).
std::string verify_report_text(const ImageVerifyReport& report, const std::string& chip_note = {},
                               const std::string& hint = {});
std::string verify_report_json(const ImageVerifyReport& report, const std::string& chip_note = {},
                               const std::string& hint = {});

// Runs the flow; `chip` is null without --chipname. Anything short of an
// anchored PASS ends the run with status 1 after the report.
void run_verify_flow(const Chip* chip, const InspectSettings& settings, const Config& config);

}  // namespace qm
