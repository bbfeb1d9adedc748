/*
 * Checks, dumps and pincode-protects an efuse data file from the console. deal_efuse_file reads
 * the file. One larger than the 4096-byte header is unwrapped, pincode layer first when flagged
 * and then the security key, and its plain data is checked against the stored CRC. With
 * --add_pincode the plain data is wrapped again in the reverse order, behind a fresh header, and
 * written beside the input. Pincode entry goes through get_password using the key reader and pause
 * of an EfuseFileConsole, so both can be replaced.
 */
#include "driver/efuse_file.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "libs/core/ciphers.h"
#include "libs/core/errors.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "platform/platform.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderLen = 4096;
// Byte 5 of the header is 1 when the data carries the pincode layer.
constexpr size_t kPincodeFlagAt = 5;
constexpr size_t kAesBlock = 16;
// Slows down guessing a pincode against the CRC check.
constexpr int kCrcFailurePauseSeconds = 10;

void pause_for(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// Console output that is not a log line: prompts and the asterisks of the entry.
void write_console(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Reads the pincode twice; the two entries must agree.
std::string read_pincode_twice(std::string_view first_prompt, const EfuseFileConsole& console) {
    std::string first = get_password(first_prompt, console.read_key);
    std::string second = get_password("Please input again:", console.read_key);
    // Entries that differ end the run with status 1 instead of prompting again.
    if (first != second) {
        printf("The twice input is not the same");
        stop_run(1);
    }
    return first;
}

}  // namespace

EfuseFileConsole default_efuse_file_console() {
    return EfuseFileConsole{[] { return platform::read_key_no_echo(); }, pause_for};
}

std::string get_password(std::string_view prompt, const std::function<int()>& read_key) {
    // Raw mode for the whole entry: a digit typed between two reads is never echoed.
    platform::RawInputSession no_echo;
    write_console(prompt);
    std::string entry;
    for (;;) {
        int key = read_key();
        if (key < 0) {
            write_console("\n");
            fail("standard input ended before the pincode entry was finished with Enter");
        }
        char c = static_cast<char>(key);
        if (c == '\r' || c == '\n') {
            write_console("\n");
            return entry;
        }
        // A backspace on an empty entry does nothing and echoes nothing.
        if (c == '\b' || c == '\x7f') {
            if (!entry.empty()) {
                entry.pop_back();
                write_console("\b \b");
            }
            continue;
        }
        entry.push_back(c);
        write_console("*");
    }
}

void dump_bytearray_hex(ByteView data) {
    std::string text = "dump data:\r\n";
    std::string hex = bytes_to_hex(data);
    for (size_t i = 0; i < data.size(); ++i) {
        // Each byte takes its two characters from the one converted hex string; 17 bytes give a
        // full line of 16 and a second line of one.
        text.append(hex, 2 * i, 2);
        bool line_end = (i % 16 == 15) || (i + 1 == data.size());
        text += line_end ? "\r\n" : " ";
    }
    printf(text);
}

fs::path efuse_rename_to_pincode_bin(const fs::path& path) {
    std::string name = path.filename().string();
    constexpr std::string_view kSuffix = "pincode.bin";
    // "a_pincode.bin" is returned as it is. "efuse" without a dot becomes "efuse_pincode.bin", and
    // only the last extension is replaced, so "a.b.bin" becomes "a.b_pincode.bin".
    if (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        return path;
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return path.parent_path() / (stem + "_pincode.bin");
}

void deal_efuse_file(const Options& args, const OptText& edatafile_in) {
    deal_efuse_file(args, edatafile_in, default_efuse_file_console());
}

void deal_efuse_file(const Options& args, const OptText& edatafile_in, const EfuseFileConsole& console) {
    if (!present(edatafile_in)) fail("--edatafile_in: no efuse data file given for --dump_data/--add_pincode");
    const fs::path path = *edatafile_in;
    printf("The efuse file:", path.string());

    Bytes file = read_file(path);
    const auto [security_key, security_iv] = get_security_key();
    // A pincode obtained once serves every later step of the run.
    std::string pincode = present(args.pincode) ? *args.pincode : std::string();
    bool pincode_known = present(args.pincode);
    bool pincode_layer = false;
    Bytes plain;

    // A file of 4096 bytes or less is taken as plain data, with no CRC check.
    if (file.size() > kHeaderLen) {
        printf("Decrypt efuse data");
        const uint32_t stored_crc = read_u32_le(file, 0, path.string());
        pincode_layer = file[kPincodeFlagAt] == 1;
        ByteView encrypted = ByteView(file).subspan(kHeaderLen);
        // The encrypted body must be whole AES blocks; a 4100-byte file leaves 4 bytes after the
        // header and is refused.
        if (encrypted.size() % kAesBlock != 0)
            fail(path.string() + ": encrypted efuse data is " + std::to_string(encrypted.size()) +
                 " bytes, not a multiple of 16 (file truncated or not an efuse data file)");

        Bytes inner(encrypted.begin(), encrypted.end());
        if (pincode_layer) {
            if (!pincode_known) {
                pincode = read_pincode_twice("Efuse is protected by pincode, please input 8 decimal digits:", console);
                pincode_known = true;
            }
            // The pincode layer is removed first, since it was applied last when the file was
            // made.
            auto unlocked = decrypt_pincode_protect_data(inner, pincode);
            if (!unlocked) stop_run(1);
            inner = std::move(*unlocked);
        }
        plain = img_create_decrypt_data(inner, security_key, security_iv, 0);

        // The CRC covers the fully decrypted data, so a wrong pincode or key shows up here.
        if (crc32_of(plain) != stored_crc) {
            console.pause_seconds(kCrcFailurePauseSeconds);
            printf("Efuse crc check failed");
            stop_run(1);
        }
        printf("Efuse crc check succeeded");
    } else {
        plain = std::move(file);
    }

    // The dump is shown only for a file that had the pincode layer.
    if (is_true(args.dump_data) && pincode_layer) dump_bytearray_hex(plain);

    if (!is_true(args.add_pincode)) return;

    printf("Encrypt efuse data using pincode");
    // Both layers are unpadded AES-CBC; empty data would make a 4096-byte file
    // that reads back as plain data.
    if (plain.empty() || plain.size() % kAesBlock != 0)
        fail(path.string() + ": efuse data is " + std::to_string(plain.size()) +
             " bytes; pincode protection needs a non-empty multiple of 16 bytes");
    // The CRC is taken of the plain data, which is what the check above compares against.
    const Bytes crc = get_crc32_bytearray(plain);
    Bytes secured = img_create_encrypt_data(plain, security_key, security_iv, 0);
    if (!pincode_known) {
        pincode = read_pincode_twice("Please input 8 decimal digits:", console);
        pincode_known = true;
    }
    auto locked = encrypt_pincode_protect_data(secured, pincode);
    if (!locked) stop_run(1);

    // Header bytes other than the CRC and the flag stay zero.
    Bytes out(kHeaderLen, 0);
    put_bytes(out, 0, crc);
    out[kPincodeFlagAt] = 1;
    append(out, *locked);

    const fs::path target = efuse_rename_to_pincode_bin(path);
    printf("Save efuse data to", target.string());
    write_file_atomic(target, out);
    printf("All Success");
}

}  // namespace qm
