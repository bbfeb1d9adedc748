#pragma once
// What the image post-processing of one main chip is made of: its boot header
// geometry and the few rules that really differ between chips. The pipeline
// (image_pipeline.cpp) is written once and reads everything chip-specific
// from here; each chip folder holds its own table (qm510/image_qm510.cpp, ...)
// and the catalogue (catalogue.cpp) lists them.
#include <cstddef>

#include "libs/chips/image_settings.h"
#include "libs/formats/boot_header.h"

namespace qm {

// How a RAM image is recognised (besides the "SEGH" tag of an unprocessed one).
enum class RamRule {
    xip_address,      // xip_addr neither 0 nor the flash base; refused without a valid segment header
    load_address_61,  // segment load address 0x61000000 with a valid segment header CRC
};

// The few rules in which a chip departs from its family; absent: none.
struct ImageHooks {
    // Settings the chip refuses, checked after padding, and key lengths it
    // refuses, checked with the key; each throws.
    void (*check_settings)(const ImageSettings& settings) = nullptr;
    void (*check_key)(const ImageSettings& settings, size_t key_len) = nullptr;
    // --appkeys true: the application's signature and encryption types; the
    // encryption mapping throws on a type the chip cannot take.
    int (*app_sign_type)(int sign) = nullptr;
    int (*app_encrypt_type)(int encrypt_type) = nullptr;
};

// One main chip's image module.
struct ChipImageModule {
    HeaderGeometry header;
    RamRule ram_rule = RamRule::xip_address;
    bool adjust_ram_address = false;  // load address 0x20/0x21.. vs 0x22/0x23.. between header and segment
    ImageHooks hooks;
};

// The earlier family: one module but for the header length.
constexpr ChipImageModule earlier_family_image_module(size_t header_len) {
    return {.header = earlier_family_header(header_len), .ram_rule = RamRule::xip_address, .hooks = {}};
}

// Shared application type mapping of qm510 and qm530: 1 -> 2, 3 -> 4, 4 -> 10, others 0.
int app_encrypt_type_by_table(int encrypt_type);
// Throws the error line "[Error] Configuration is not supported".
[[noreturn]] void fail_configuration_not_supported();

}  // namespace qm
