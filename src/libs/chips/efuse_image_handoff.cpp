// The efuse side of the image hand-off: one EfuseCall of the image steps
// becomes one efuse update.
#include "libs/chips/efuse.h"
#include "libs/chips/image.h"

namespace qm {

void send_to_efuse(Context& ctx, const EfuseLayout& chip, const EfuseSettings& settings, const EfuseCall& call) {
    std::optional<std::filesystem::path> out_dir;
    if (call.cfg) out_dir = std::filesystem::path(*call.cfg);
    if (call.appkey)
        update_app_key_efuse(ctx, chip, settings.protection, out_dir, call.sign, call.pk_hash, call.encrypt_type,
                             call.flash_key);
    else
        update_efuse_for_image(ctx, chip, settings, out_dir,
                               {call.sign, call.pk_hash, call.encrypt_type, call.flash_key, call.ram_key});
}

}  // namespace qm
