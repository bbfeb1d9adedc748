// qm530 image module: later family with the split 48-byte hash; P-384
// application signatures have their own type.
#include "libs/chips/image_module.h"

namespace qm {

namespace {

void check_key(const ImageSettings& s, size_t key_len) {
    if (key_len == 24 && s.app_keys == AppKeys::separate) fail_configuration_not_supported();
}

int app_sign_type(int sign) { return sign == 2 ? 4 : sign == 1 ? 2 : 0; }

}  // namespace

const ChipImageModule& qm530_image_module();  // named in the catalogue
const ChipImageModule& qm530_image_module() {
    static const ChipImageModule m{
        .header = later_family_header(WideHash::split),
        .ram_rule = RamRule::load_address_61,
        .hooks = {.check_key = check_key, .app_sign_type = app_sign_type, .app_encrypt_type = app_encrypt_type_by_table},
    };
    return m;
}

}  // namespace qm
