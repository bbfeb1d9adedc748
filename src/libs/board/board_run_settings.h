#pragma once
// What the board run runs over (libs/board/board_run.h).
#include <functional>
#include <optional>
#include <string>

#include "libs/chips/efuse_settings.h"
#include "libs/chips/image_settings.h"

namespace qm {

// What the board run runs over: the images, the board directory and the
// files that override its findings, the parts to leave out and what the
// images are told.
struct BoardRunSettings {
    std::optional<std::string> images;          // the image list, quotes removed
    std::optional<std::string> board_dir;       // quotes removed
    std::optional<std::string> partition_file;  // overrides the board directory's
    std::optional<std::string> dts_file;
    std::optional<std::string> boot2_file;
    std::optional<std::string> mfg_file;
    bool app_ignored = false;
    bool boot2_ignored = false;
    bool mfg_ignored = false;
    std::string chipname_as_typed;              // for $(CHIPNAME) in image paths
    std::optional<std::string> cpu_id;
    bool external_signature = false;            // one call for the image list as given
    // A key, a public key, AES key or IV, or an external signature is given:
    // the images must be signed or encrypted, and one that cannot be is an error.
    bool security_asked = false;
    EfuseSettings efuse;
    // The image settings, made (key files read) when the first image is
    // processed, so a run that processes none never reads the key files.
    std::function<ImageSettings()> image_settings;
};

}  // namespace qm
