#pragma once
// What the image post-processing of one main chip is made of: its boot header
// geometry and the few rules that really differ between chips. The pipeline in
// image_pipeline.cpp is written once and reads everything chip-specific from
// here; each chip folder holds its own table (qm510/image_qm510.cpp, ...).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"
#include "libs/chips/catalogue.h"
#include "libs/core/bytes.h"

namespace qm {


// Byte places of the boot header fields (offsets from the start of the image).
struct HeaderGeometry {
    size_t header_len;        // counts the header CRC, its last four bytes
    size_t clock_cfg_end;     // clock configuration is 104..clock_cfg_end, its CRC follows
    size_t flags_at;          // bits 0-1 signature type, 2-3 AES type, 6 XTS mode
    size_t hash_cfg_at;       // bit 0 header CRC ignore, bit 1 hash ignore
    size_t image_offset_at;
    size_t image_length_at;
    size_t hash_at;           // 32-byte image hash field
    size_t xip_at;            // xip_addr
    uint32_t xip_flash_base;  // execute-in-place base of a flash image
};

inline constexpr size_t kFlashCfgMagicAt = 8;
inline constexpr size_t kFlashCfgStart = 12;
inline constexpr size_t kFlashCfgCrcAt = 96;
inline constexpr size_t kClockCfgMagicAt = 100;
inline constexpr size_t kClockCfgStart = 104;
inline constexpr size_t kSegHeaderLen = 16;

// The earlier family (qm310, qm420: 176 bytes; qm430: 240 bytes).
constexpr HeaderGeometry earlier_family_header(size_t header_len) {
    return {header_len, 112, 116, 118, 128, 120, 132, 124, 0x23000000u};
}
// The later family, 256 bytes.
constexpr HeaderGeometry later_family_header() { return {256, 116, 120, 122, 124, 132, 136, 176, 0xA0000000u}; }

// How a RAM image is recognised (besides the "SEGH" tag of an unprocessed one).
enum class RamRule {
    xip_address,      // xip_addr neither 0 nor the flash base; refused without a valid segment header
    load_address_61,  // segment load address 0x61000000 with a valid segment header CRC
};

// Where a 48-byte (SHA-384) image hash goes.
enum class WideHash {
    none,            // SHA-256 only
    enlarge_header,  // the header grows by 16 bytes (hash at 136..184)
    split,           // hash bytes 32..48 go to the 16 bytes behind the header
};

// One main chip's image module.
struct ChipImageModule {
    std::string_view name;
    Family family;
    HeaderGeometry header;
    int key_sel;               // key selection handed to the efuse configuration for RAM keys
    RamRule ram_rule;
    bool adjust_ram_address;   // load address 0x20/0x21.. vs 0x22/0x23.. between header and segment
    WideHash wide_hash;
    // Checks of option combinations this chip refuses, run after padding and
    // after the key length check; each ends the run itself. Absent: none.
    void (*check_options)(const Options& args) = nullptr;
    void (*check_key)(const Options& args, size_t key_len) = nullptr;
    // --appkeys true: the application signature and encryption types; the
    // encryption mapping ends the run itself on a type the chip cannot take.
    int (*app_sign_type)(int sign) = nullptr;
    int (*app_encrypt_type)(int encrypt_type) = nullptr;

    bool later() const { return family == Family::later; }
};

// The module of a main chip name (qm310 ... qm530); other names end the run.
const ChipImageModule& chip_image_module(std::string_view main_chip);

// Chip tables, one per chip folder.
const ChipImageModule& qm310_image_module();
const ChipImageModule& qm420_image_module();
const ChipImageModule& qm430_image_module();
const ChipImageModule& qm510_image_module();
const ChipImageModule& qm520_image_module();
const ChipImageModule& qm530_image_module();

// Shared app type mapping of qm510 and qm530: 1 -> 2, 3 -> 4, 4 -> 10, others 0.
int app_encrypt_type_by_table(int encrypt_type);
// Logs "[Error] " and the text as a red line and ends the run (status 1).
[[noreturn]] void image_error(const std::string& text);
// Logs "[Error] Configuration is not supported" and ends the run (status 1).
[[noreturn]] void configuration_not_supported();

// ---- boot header field operations ----

void firmware_post_proc_update_flash_crc(const ChipImageModule& m, Bytes& image);
void firmware_post_proc_update_clock_crc(const ChipImageModule& m, Bytes& image);
// Header CRC over 0..header_len-4; `enlarged` (qm510 with a 48-byte hash in
// place): the header is 16 bytes longer.
void firmware_post_proc_update_bootheader_crc(const ChipImageModule& m, Bytes& image, bool enlarged);
int firmware_post_proc_get_hash_ignore(const ChipImageModule& m, ByteView image);
void firmware_post_proc_enable_hash_cfg(const ChipImageModule& m, Bytes& image);
uint32_t firmware_post_proc_get_image_offset(const ChipImageModule& m, ByteView image);

// ---- encryption ----

struct EncryptionOptions {
    bool has_key = false;
    int xts_mode = 0;
};
// Checks --key, --iv and --xtsmode in their order (ends the run on an error).
EncryptionOptions check_encryption_options(const ChipImageModule& m, const Options& args);
// Decodes --key and checks its length and the chip's key rules.
Bytes decode_image_key(const ChipImageModule& m, const Options& args);

struct EncryptionResult {
    int aes_type = 0;
    Bytes iv_block;  // stored IV and its CRC
    Bytes stream;    // encrypted segment header (RAM image) and image data
};
// Encrypts segment header + data as one stream (AES-CTR for a flash image,
// AES-CBC for a RAM image, or the XTS scheme) and writes the AES-type and XTS
// bits into `flags`.
EncryptionResult encrypt_image_data(const ChipImageModule& m, ByteView key, ByteView iv, int xts_mode, bool flash_img,
                                    ByteView segheader, ByteView data, uint8_t& flags);
int firmware_post_get_flash_encrypt_type(int aes_type, int xts_mode);

// ---- efuse hand-off ----

// One call to the efuse configuration, as the image steps make it.
struct EfuseCall {
    bool appkey = false;  // img_update_appkey_efuse_data rather than img_update_efuse_data
    OptText cfg;          // directory of the image ("" for the current directory)
    int sign = 0;
    std::optional<Bytes> pk_hash;
    int encrypt_type = 0;
    std::optional<Bytes> flash_key;
    int key_sel = 0;                 // img_update_efuse_data only
    std::optional<Bytes> ram_key;    // img_update_efuse_data only
};
using EfuseSink = std::function<void(const EfuseCall&)>;

// The security settings an image hands to the efuse configuration.
struct SecuritySettings {
    int sign = 0;
    std::optional<Bytes> pk_hash;
    int encrypt_type = 0;
    std::optional<Bytes> key;  // the AES key, flash or RAM key by image kind
    bool flash_img = true;
    int key_sel = 0;
    bool external_signature = false;
};

// The calls the settings make under --appkeys (ends the run on a type the chip
// refuses, before any call).
std::vector<EfuseCall> efuse_calls_for(const ChipImageModule& m, const Options& args, const OptText& cfg,
                                       const SecuritySettings& s);

// ---- the pipeline ----

// Processes one image in memory and returns what is to be written; the efuse
// hand-off goes to `sink`. `path` is the image path (for the efuse directory).
Bytes post_process_image(const ChipImageModule& m, const Options& args, Bytes image, const std::string& path,
                         const EfuseSink& sink);

// Where the processed image is saved: the path itself, or name_with_pk_hash.ext.
std::string firmware_save_path(const ChipImageModule& m, const Options& args, const std::string& path);

// Wraps a key given as a string into PEM text with the given armour label
// ("EC PRIVATE KEY", "PUBLIC KEY"), 64 characters a line.
std::string firmware_get_ecc_key_whole_str(std::string_view text, std::string_view label);

}  // namespace qm
