#pragma once
// The efuse data file flow: checks a file (both layers and its CRC), dumps
// the map of a pincode-protected file, and protects a file with a pincode,
// writing "<name>_pincode.bin" beside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/bytes.h"
#include "libs/formats/efuse_data_file.h"
#include "libs/core/context.h"

namespace qm {

// The console as the flow sees it: the terminal in a run, a script in tests.
class PincodeConsole {
public:
    virtual ~PincodeConsole() = default;
    // Keys are read without echo from `hide_input(true)` to `hide_input(false)`.
    virtual void hide_input(bool hidden) = 0;
    // The next key, or -1 when input has ended.
    virtual int read_key() = 0;
    // Screen text that is not a log line: prompts and the asterisks of an entry.
    virtual void write(std::string_view text) = 0;
    // Waits before a failed CRC check is reported (slows down guessing a pincode).
    virtual void pause_seconds(int seconds) = 0;
    // False when keys come from something other than a terminal (a pipe, a
    // file, nothing): input that ends before any key then means no pincode
    // was given at all.
    virtual bool interactive() const { return true; }
};

struct EfuseFileFlowSettings {
    std::filesystem::path data_file;     // --edatafile_in
    bool dump = false;                   // --dump_data true
    bool add_pincode = false;            // --add_pincode true
    std::optional<std::string> pincode;  // --pincode; otherwise typed, twice
};

// Logs "The efuse file:<path>", then checks a protected file: a failed CRC
// check waits 10 seconds and fails with "Efuse crc check failed". With `dump`
// the map of a pincode-protected file is logged. With `add_pincode` the map
// is protected with both layers into pincode_protected_path(). A pincode
// obtained once serves every later step. Refused or mistyped pincodes,
// unreadable or malformed files fail before anything is written.
void run_efuse_file_flow(Context& ctx, const EfuseFileFlowSettings& settings, const EfuseProtection& protection,
                         PincodeConsole& console);

// Writes `prompt` without a line end, then reads keys without echo until
// Enter, showing an asterisk per character; backspace or delete erases the
// last one. Input that ends before Enter is an Error.
std::string read_hidden_entry(std::string_view prompt, PincodeConsole& console);

// Logs "dump data:" and the bytes as lower-case hex, 16 per line, every line
// ended by CR LF.
void log_hex_dump(Context& ctx, ByteView data);

// efusedata.bin -> efusedata_pincode.bin; a name already ending in
// "pincode.bin" is kept, so that file is rewritten in place.
std::filesystem::path pincode_protected_path(const std::filesystem::path& path);

}  // namespace qm
