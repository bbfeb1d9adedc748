#pragma once
// Efuse data file flow: check, dump and pincode protection.
//
// A protected efuse data file is a 4096-byte header (CRC-32 of the plain data
// in bytes 0-3, pincode flag in byte 5) followed by the plain data encrypted
// with AES-128-CBC under the security key, and, when the flag is 1, once more
// under the pincode layer. A file of 4096 bytes or less is plain data.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "driver/options.h"
#include "libs/core/bytes.h"

namespace qm {

// The console and clock as the flow sees them. Production code uses the
// platform's raw key input and a real pause; tests hand in scripted keys and a
// pause that only records its length.
struct EfuseFileConsole {
    std::function<int()> read_key;            // next key, -1 when input has ended
    std::function<void(int)> pause_seconds;   // wait before a failed CRC check is reported
};
EfuseFileConsole default_efuse_file_console();

// Runs the flow for --dump_data / --add_pincode on the --edatafile_in file.
// A failed CRC check waits 10 seconds, logs "Efuse crc check failed" and ends
// the run with status 1; so does a refused or mistyped pincode. Unreadable or
// malformed files end the run with status 1 before anything is written.
void deal_efuse_file(const Options& args, const OptText& edatafile_in);
void deal_efuse_file(const Options& args, const OptText& edatafile_in, const EfuseFileConsole& console);

// Writes `prompt` without a line end, then reads keys without echo until
// Enter, showing an asterisk per character; backspace or delete erases the
// last one. Input that ends before Enter ends the run with status 1.
std::string get_password(std::string_view prompt, const std::function<int()>& read_key);

// Logs "dump data:" and the bytes as lower-case hex, 16 per line.
void dump_bytearray_hex(ByteView data);

// efusedata.bin -> efusedata_pincode.bin; a name already ending in
// "pincode.bin" is kept, so that file is rewritten in place.
std::filesystem::path efuse_rename_to_pincode_bin(const std::filesystem::path& path);

}  // namespace qm
