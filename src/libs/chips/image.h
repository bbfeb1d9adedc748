#pragma once
// Image post-processing of the main chips: boot header refresh, flash or RAM
// image, encryption, hash, signature, block placement, the hand-off of the
// image's security settings to the efuse configuration, and saving.
#include <functional>
#include <optional>
#include <string>

#include "libs/chips/catalogue.h"
#include "libs/chips/image_settings.h"
#include "libs/core/bytes.h"
#include "libs/formats/boot_header.h"
#include "libs/core/context.h"

namespace qm {

// One call to the efuse configuration, as the image steps make it.
struct EfuseCall {
    bool appkey = false;             // the application's key fields rather than the image's own
    std::optional<std::string> cfg;  // directory of the image ("" for the current directory)
    int sign = 0;
    std::optional<Bytes> pk_hash;
    int encrypt_type = 0;
    std::optional<Bytes> flash_key;
    std::optional<Bytes> ram_key;    // the image's own fields only
};
using EfuseSink = std::function<void(const EfuseCall&)>;

// Whether the external-signature path runs: a signature made elsewhere was
// given and the chip's family has the path (the later family; the earlier
// family ignores such a signature). With an AES key the usual path runs
// instead, the signature made elsewhere taking the place of the one it would
// make: the image is encrypted, signed and handed to the efuse configuration
// exactly as a run with the private key would.
bool uses_external_signature(const Chip& chip, const ImageSettings& settings);

// The digest a signature made elsewhere must cover for this image (later
// family): SHA-384 with --secp384r1 true, else SHA-256. Without an AES key,
// over the image data as the external-signature path will leave them; with
// one, the image hash of the usual path (IV block and ciphertext).
Bytes external_signing_digest(Context& ctx, const Chip& chip, const ImageSettings& settings, Bytes image,
                              const std::string& path);

// The boot header geometry of a chip (for readers of processed images).
const HeaderGeometry& boot_header_geometry(const Chip& chip);

// A hint for an image that does not fit this chip's layout: "The boot header
// fits the layout of A, B rather than C: check --chipname." naming the other
// chips that `fits` accepts; empty when it accepts none.
std::string other_chip_hint(const Chip& chip, const std::function<bool(const Chip&)>& fits);

// Processes one image held in memory and returns the bytes to be written,
// naming each step through `ctx`; the efuse hand-off goes to `efuse`. `path` names the image in messages and
// its directory is the efuse output directory. Throws Error on anything it
// refuses, before any hand-off when the refusal concerns the settings.
Bytes process_image(Context& ctx, const Chip& chip, const ImageSettings& settings, Bytes image, const std::string& path,
                    const EfuseSink& efuse);

// Reads the image at `path`, processes it and writes the result whole to
// output_path_for(chip, settings, path).
void process_image_file(Context& ctx, const Chip& chip, const ImageSettings& settings, const std::string& path,
                        const EfuseSink& efuse);

// Where a processed image is saved: the path itself, or, with the public key
// hash appended (later family), name_with_pk_hash.ext beside it.
std::string output_path_for(const Chip& chip, const ImageSettings& settings, const std::string& path);

}  // namespace qm
