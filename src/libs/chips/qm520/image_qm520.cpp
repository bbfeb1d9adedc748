// qm520 image module: later family with the split 48-byte hash, and the
// option combinations this chip cannot take.
#include "libs/chips/image_module.h"
#include "libs/core/errors.h"
#include "libs/core/log.h"

namespace qm {

namespace {

void check_options(const Options& args) {
    if (is_true(args.secp384r1) && (is_true(args.appkeys) || is_true(args.pkh192))) configuration_not_supported();
}

void check_key(const Options& args, size_t key_len) {
    if (key_len > 16 && (is_true(args.secp384r1) || is_true(args.appkeys))) configuration_not_supported();
}

// Application keys on this chip take AES-128 only.
int app_encrypt_type(int encrypt_type) {
    if (encrypt_type != 1) {
        printf("Encryption type error when appkeys is set to true");
        stop_run(1);
    }
    return 2;
}

}  // namespace

const ChipImageModule& qm520_image_module() {
    static const ChipImageModule m{
        .name = "qm520",
        .family = Family::later,
        .header = later_family_header(),
        .key_sel = 0,
        .ram_rule = RamRule::load_address_61,
        .adjust_ram_address = false,
        .wide_hash = WideHash::split,
        .check_options = check_options,
        .check_key = check_key,
        .app_sign_type = [](int sign) { return sign > 0 ? 2 : 0; },
        .app_encrypt_type = app_encrypt_type,
    };
    return m;
}

}  // namespace qm
