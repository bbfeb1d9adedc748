#pragma once
// The efuse updates of every chip: the efuse data, raw and mask files that an
// image, a user key or the efuse options alone write. Each takes the chip's
// efuse table and the run's typed efuse settings.
#include <filesystem>
#include <optional>

#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_settings.h"
#include "libs/core/bytes.h"
#include "libs/core/context.h"

namespace qm {

using OptBytes = std::optional<Bytes>;

// What an image sets in the efuse map: its signature type, public key hash,
// flash encryption type (0 none, 1 AES-128, 2 AES-256, 3 AES-192, 4-6 XTS)
// and its key, as a flash image key or a RAM image key.
struct ImageEfuseFields {
    int sign = 0;
    OptBytes pk_hash;
    int flash_encryption_type = 0;
    OptBytes flash_key;
    OptBytes ram_key;
};

// One efuse update (every chip). The map starts from --edatafile_in (rewritten
// in place) or from zero; the files go to `out_dir`, or to the current
// directory after "Create default efusedata.bin" when it is absent.
void update_efuse_for_image(Context& ctx, const EfuseLayout& chip, const EfuseSettings& settings,
                            const std::optional<std::filesystem::path>& out_dir, const ImageEfuseFields& image);

// The application key fields of the later family over the efusedata.bin in
// `out_dir` (absent: the current directory, as above); nothing for the earlier family.
void update_app_key_efuse(Context& ctx, const EfuseLayout& chip, const EfuseProtection& protection,
                          const std::optional<std::filesystem::path>& out_dir, int sign, const OptBytes& pk_hash,
                          int encryption_type, const OptBytes& key);

// The efuse options alone, with no image ("Create default efusedata.bin").
void update_efuse_without_image(Context& ctx, const EfuseLayout& chip, const EfuseSettings& settings);

// A user data key: one update with the settings, then one that places the key
// at `key_offset` or, without it, at the chip's default place for its length.
// Both write into `out_dir`. A chip with no default place fails with
// "Not yet supported" after the first update.
void add_user_key(Context& ctx, const EfuseLayout& chip, const EfuseSettings& settings, const std::filesystem::path& out_dir,
                  ByteView key, std::optional<size_t> key_offset);

// One update as the image steps hand it over (chips/image.h).
struct EfuseCall;
void send_to_efuse(Context& ctx, const EfuseLayout& chip, const EfuseSettings& settings, const EfuseCall& call);

}  // namespace qm
