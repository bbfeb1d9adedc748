// qm520 image module: later family with the split 48-byte hash, and the
// setting combinations this chip cannot take.
#include "libs/chips/image_module.h"
#include "libs/core/error.h"

namespace qm {

namespace {

void check_settings(const ImageSettings& s) {
    if (s.signing.secp384r1 && (s.app_keys == AppKeys::separate || s.pk_hash_192)) fail_configuration_not_supported();
}

void check_key(const ImageSettings& s, size_t key_len) {
    if (key_len > 16 && (s.signing.secp384r1 || s.app_keys == AppKeys::separate)) fail_configuration_not_supported();
}

// Application keys on this chip take AES-128 only.
int app_encrypt_type(int encrypt_type) {
    if (encrypt_type != 1) fail_log_line("Encryption type error when appkeys is set to true");
    return 2;
}

}  // namespace

const ChipImageModule& qm520_image_module();  // named in the catalogue
const ChipImageModule& qm520_image_module() {
    static const ChipImageModule m{
        .header = later_family_header(WideHash::split),
        .ram_rule = RamRule::load_address_61,
        .hooks = {.check_settings = check_settings,
                  .check_key = check_key,
                  .app_sign_type = [](int sign) { return sign > 0 ? 2 : 0; },
                  .app_encrypt_type = app_encrypt_type},
    };
    return m;
}

}  // namespace qm
