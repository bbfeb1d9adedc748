#pragma once
// The efuse data file: a chip's efuse map, plain or protected.
//
// A file of 4096 bytes or less is the plain map. A longer one is protected:
//
//   offset  size  content
//   0       4     CRC-32 of the plain map, little-endian
//   4       1     0
//   5       1     pincode flag: 1 when the pincode layer is present
//   6       4090  0
//   4096    rest  the map under the security layer (AES-128-CBC, security key
//                 and IV), then, with the flag, under the pincode layer
//                 (AES-256-CBC keyed by SHA-256 of the eight pincode digits,
//                 security IV)
//
// Neither layer pads, so a protected map is a non-empty multiple of 16 bytes.
// The efuse updates write the security layer only; the pincode flow adds and
// removes the pincode layer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/core/bytes.h"
#include "libs/core/context.h"

namespace qm {

namespace efuse_data_file {
inline constexpr size_t header_len = 4096;
inline constexpr size_t crc_at = 0;
inline constexpr size_t pincode_flag_at = 5;
inline constexpr uint8_t pincode_flag = 1;
inline constexpr size_t block_len = 16;  // both layers work on whole AES blocks
inline constexpr size_t pincode_digits = 8;
}  // namespace efuse_data_file

// The security key and IV of protected efuse data files (from the configuration).
// A file written under one pair reads back only under the same pair.
struct EfuseProtection {
    Bytes key;  // 16 bytes
    Bytes iv;   // 16 bytes, the last four zero; also the IV of the pincode layer
    // Where key and IV come from, for the log (never the values): empty for
    // the built-in pair, else the configuration file that sets them.
    std::string source;
};

// Recognises a protected file by its bytes: the header's zero bytes and flag,
// a map of at most header_len bytes in whole blocks behind it, not all zero.
// Larger or all-zero files are not taken for one (they are never decrypted whole).
bool looks_like_protected_efuse_file(ByteView data);

// The log line that says which protection key and IV are in use.
std::string protection_source_line(const EfuseProtection& protection);

// Gives the pincode when a file has, or is to get, the pincode layer.
using PincodeSource = std::function<std::string()>;

struct EfuseDataFileContent {
    Bytes map;                  // the plain map (empty when still locked by a pincode)
    bool protected_form = false;  // header and security layer were present
    bool pincode_layer = false;   // the header's pincode flag was set
    uint32_t stored_crc = 0;      // header CRC (protected form only)
    bool crc_ok = true;           // the map matches the stored CRC (plain files: true)
};

// Reads a whole efuse data file held in `file`; `name` names it in messages.
// A protected file logs "Decrypt efuse data" first. With the pincode flag set,
// `pincode` is asked for the pincode; without a source the pincode layer stays
// on, `map` is empty and `crc_ok` false. A protected body that is not a
// multiple of 16 bytes is an Error naming the file; a pincode that is not
// eight digits logs nothing itself and fails with the plain line
// "Pincode must be exactly 8 decimal digits.". A wrong pincode or key shows
// only as `crc_ok` false.
EfuseDataFileContent read_efuse_data_file(Context& ctx, ByteView file, std::string_view name,
                                          const EfuseProtection& protection, const PincodeSource& pincode = nullptr);

// The protected file of `map`: header with its CRC and the security layer,
// and the pincode layer with its flag when `pincode` is given (asked only
// after the security layer is made). A map that is empty or not a multiple of
// 16 bytes is an Error naming `name`.
Bytes write_efuse_data_file(ByteView map, std::string_view name, const EfuseProtection& protection,
                            const PincodeSource& pincode = nullptr);

// The pincode layer alone (AES-256-CBC, no padding); `iv` is the security IV.
Bytes encrypt_pincode_layer(ByteView data, std::string_view pincode, ByteView iv);
Bytes decrypt_pincode_layer(ByteView data, std::string_view pincode, ByteView iv);

}  // namespace qm
