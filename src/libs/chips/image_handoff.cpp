/*
 * Turns an image's security settings into efuse calls. The earlier family always gets one full
 * call, and the later family gets one or two depending on the application-key mode.
 */
#include "libs/chips/image_handoff.h"

#include "libs/chips/image_module.h"

namespace qm {

std::vector<EfuseCall> efuse_calls_for(const Chip& chip, AppKeys app_keys, const std::optional<std::string>& cfg,
                                       const ImageSecurity& s) {
    std::optional<Bytes> flash_key = s.flash_img ? s.key : std::nullopt;
    std::optional<Bytes> ram_key = s.flash_img ? std::nullopt : s.key;
    EfuseCall full{false, cfg, s.sign, s.pk_hash, s.encrypt_type, flash_key, ram_key};
    if (!chip.later()) return {full};
    switch (app_keys) {
        case AppKeys::shared:
            // With shared keys, the application call only flags sign and encryption as 1 or 0, so
            // sign 3 becomes 1.
            return {full, EfuseCall{true, cfg, s.sign > 0 ? 1 : 0, std::nullopt, s.encrypt_type > 0 ? 1 : 0,
                                    std::nullopt, std::nullopt}};
        case AppKeys::separate: {
            const ImageHooks& hooks = chip.image().hooks;
            int app_sign = hooks.app_sign_type(s.sign);
            // With separate keys, the image call is blank and the application call carries the
            // hash and the flash key. An external signature forces application encryption to 0.
            int app_encrypt = s.external_signature ? 0 : hooks.app_encrypt_type(s.encrypt_type);
            return {EfuseCall{false, cfg, 0, std::nullopt, 0, std::nullopt, std::nullopt},
                    EfuseCall{true, cfg, app_sign, s.pk_hash, app_encrypt, flash_key, std::nullopt}};
        }
        case AppKeys::off: break;
    }
    return {full};
}

}  // namespace qm
