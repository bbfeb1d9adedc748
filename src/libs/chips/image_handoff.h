#pragma once
// What an image hands to the efuse configuration: its security settings,
// turned into the calls that --appkeys asks for.
#include <optional>
#include <string>
#include <vector>

#include "libs/chips/catalogue.h"
#include "libs/chips/image.h"
#include "libs/chips/image_settings.h"

namespace qm {

// The security settings of one processed image.
struct ImageSecurity {
    int sign = 0;                  // 0 none, 1 signed or public key given, 2 P-384 (qm520, qm530)
    std::optional<Bytes> pk_hash;
    int encrypt_type = 0;          // as efuse_encryption_type gives it
    std::optional<Bytes> key;      // the AES key: the flash key or the RAM key by image kind
    bool flash_img = true;
    bool external_signature = false;
};

// The calls the settings make, in order; throws on an application type the
// chip refuses, before any call is made.
std::vector<EfuseCall> efuse_calls_for(const Chip& chip, AppKeys app_keys, const std::optional<std::string>& cfg,
                                       const ImageSecurity& s);

}  // namespace qm
