#pragma once
// What the efuse updates are told to do, decoded and checked once by the
// driver. Each security switch is a typed value; the values that act are
// the ones the command line documents.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "libs/core/bytes.h"
#include "libs/formats/efuse_data_file.h"

namespace qm {

// --edbg_mode / --eisp_mode: "pswd" or "close" act; any other value leaves the field.
enum class AccessMode { unchanged, password, closed };

// One --edata item: bytes OR-ed into the map from `start`.
struct EdataItem {
    size_t start;
    Bytes bytes;
};

// Where a public key hash goes, for the chips that offer a choice.
struct PkHashPlacement {
    bool trim_to_192 = false;    // --pkh192 true
    bool to_flash_otp = false;   // --pkh_to_flash_otp true
    std::optional<int> slot;     // --pkhash_slot 0..3
    std::optional<std::vector<long long>> revoked_slots;  // --pkhash_slot_revoke
};

struct EfuseSwitches {
    AccessMode debug_mode = AccessMode::unchanged;  // --edbg_mode
    AccessMode isp_mode = AccessMode::unchanged;    // --eisp_mode
    bool jtag_close = false;         // --ejtag_close true
    bool remove_sb = false;          // --ermsb true
    bool hbn_sign = false;           // --ehbn_sign true
    bool hbn_jump_off = false;       // --ehbn_jump false
    bool anti_rollback = false;      // --eanti_rollback true
    bool keep_debug_closed = false;  // --ekeep_dbg_closed true
    std::optional<Bytes> debug_password;         // --epswd, decoded
    std::optional<uint32_t> flash_power_delay;   // --eflash_pdelay, its two low bits
    std::vector<EdataItem> edata;                // --edata, parsed against the chip's map
};

struct EfuseSettings {
    EfuseSwitches switches;
    PkHashPlacement pk_hash;
    std::optional<std::filesystem::path> data_file_in;  // --edatafile_in
    EfuseProtection protection;  // the configuration's security key and IV
};

}  // namespace qm
