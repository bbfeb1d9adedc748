/*
 * Runs the efuse data file flow: it reads the file through read_efuse_data_file, checks the CRC of
 * a protected form, and can dump the map and protect it again with a pincode. A Pincode object
 * holds the given or typed pincode, so reading and writing in one run ask for it once. Typing goes
 * through read_hidden_entry, with echo kept off by HiddenInput for the whole entry. Keys, prompts
 * and the pause all come from the one PincodeConsole, so a script can stand in for the terminal.
 */
#include "libs/chips/efuse_pincode.h"

#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/context.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Slows down guessing a pincode against the CRC check.
constexpr int kCrcFailurePauseSeconds = 10;

// Input stays hidden for the whole entry, so a key typed between two reads is
// never echoed, and is shown again however the entry ends.
class HiddenInput {
public:
    // Echo is turned on again however the scope is left, return or exception; copying is deleted
    // so this happens once per object.
    explicit HiddenInput(PincodeConsole& console) : console_(console) { console_.hide_input(true); }
    ~HiddenInput() { console_.hide_input(false); }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    PincodeConsole& console_;
};

// The pincode of the run: the one given, or typed twice when first needed.
class Pincode {
public:
    // A given pincode is used as it is, without typing or confirmation.
    Pincode(std::optional<std::string> given, PincodeConsole& console) : value_(std::move(given)), console_(console) {}

    // `first_prompt` matters only on the first call; later calls return the stored value. A
    // mismatch fails and leaves nothing stored.
    const std::string& get(std::string_view first_prompt) {
        if (!value_) {
            std::string first = read_hidden_entry(first_prompt, console_);
            std::string second = read_hidden_entry("Please input again:", console_);
            if (first != second) fail_log_line("The twice input is not the same");
            value_ = std::move(first);
        }
        return *value_;
    }

private:
    std::optional<std::string> value_;
    PincodeConsole& console_;
};

}  // namespace

std::string read_hidden_entry(std::string_view prompt, PincodeConsole& console) {
    HiddenInput hidden(console);
    console.write(prompt);
    std::string entry;
    for (;;) {
        const int key = console.read_key();
        // A negative key means input has ended. An empty entry on a console that is not a terminal
        // means no pincode was given at all; any other ending is an unfinished entry.
        if (key < 0) {
            console.write("\n");
            if (entry.empty() && !console.interactive())
                fail("no pincode given: standard input is not a terminal and holds none; give it with --pincode");
            fail("standard input ended before the pincode entry was finished with Enter");
        }
        const char c = static_cast<char>(key);
        // Either CR or LF ends the entry; the ending key is not stored.
        if (c == '\r' || c == '\n') {
            console.write("\n");
            return entry;
        }
        // Erasing on an empty entry does nothing; otherwise "\b \b" blanks the last asterisk on
        // screen.
        if (c == '\b' || c == '\x7f') {
            if (!entry.empty()) {
                entry.pop_back();
                console.write("\b \b");
            }
            continue;
        }
        // Every other key is kept as typed; nothing here checks the digit count or the kind of
        // character.
        entry.push_back(c);
        console.write("*");
    }
}

void log_hex_dump(Context& ctx, ByteView data) {
    std::string text = "dump data:\r\n";
    for (size_t i = 0; i < data.size(); ++i) {
        // A line ends after every 16th byte and after the last one: 20 bytes give a line of 16 and
        // a line of 4, both ended by CR LF; empty data logs only the header.
        const bool line_end = i % 16 == 15 || i + 1 == data.size();
        text += fmt::format("{:02x}{}", data[i], line_end ? "\r\n" : " ");
    }
    ctx.info("{}", text);
}

fs::path pincode_protected_path(const fs::path& path) {
    const std::string name = path.filename().string();
    constexpr std::string_view kSuffix = "pincode.bin";
    // The whole suffix "pincode.bin" is compared, so a file named just "pincode.bin" is kept too.
    if (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        return path;
    const size_t dot = name.rfind('.');
    // Only the last dot is cut: "map.v2.bin" becomes "map.v2_pincode.bin", and "map" becomes
    // "map_pincode.bin".
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return path.parent_path() / (stem + "_pincode.bin");
}

void run_efuse_file_flow(Context& ctx, const EfuseFileFlowSettings& settings, const EfuseProtection& protection,
                         PincodeConsole& console) {
    const fs::path& path = settings.data_file;
    ctx.info("The efuse file:{}", path.string());

    Pincode pincode(settings.pincode, console);
    const EfuseDataFileContent content =
        read_efuse_data_file(ctx, read_file(ctx.outputs(), path), path.string(), protection, [&] {
            return pincode.get("Efuse is protected by pincode, please input 8 decimal digits:");
        });
    // Only a protected form carries a CRC to check.
    if (content.protected_form) {
        if (!content.crc_ok) {
            // The pause comes before the failure is reported.
            console.pause_seconds(kCrcFailurePauseSeconds);
            fail_log_line("Efuse crc check failed");
        }
        ctx.info("Efuse crc check succeeded");
    }

    // Dumping happens only for a file that had a pincode layer.
    if (settings.dump && content.pincode_layer) log_hex_dump(ctx, content.map);

    if (!settings.add_pincode) return;

    ctx.info("Encrypt efuse data using pincode");
    // The map as read is protected again.
    const Bytes file = write_efuse_data_file(content.map, path.string(), protection,
                                             [&] { return pincode.get("Please input 8 decimal digits:"); });
    const fs::path target = pincode_protected_path(path);
    ctx.info("Save efuse data to{}", target.string());
    write_private_file_atomic(ctx.outputs(), target, file);
    ctx.info("All Success");
    // The unprotected forms open without the pincode, whatever protects this one.
    for (const char* name : {"efusedata.bin", "efusedata_raw.bin"}) {
        const fs::path beside = target.parent_path() / name;
        std::error_code ec;
        // The error code keeps a failed check from throwing; such a file counts as absent. Nothing
        // is deleted, the warning only names it.
        if (fs::exists(beside, ec))
            ctx.info("[Warning] {} is still beside {}: it opens without the pincode; move it off the build "
                      "machine's shared places or delete it to keep the pincode protection",
                      beside.string(), target.string());
    }
}

}  // namespace qm
