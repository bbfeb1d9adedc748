#include "driver/user_data.h"

#include <charconv>
#include <string>

#include "libs/chips/efuse.h"
#include "libs/core/ciphers.h"
#include "libs/core/errors.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"

namespace qm {

namespace {

constexpr size_t kIvLen = 16;
constexpr size_t kXtsKeyLen = 32;
constexpr size_t kIvTextLen = 32;
constexpr size_t kIvCounterDigits = 8;

// --xtsmode as a decimal number; 0 when absent. Only 0 (AES-CTR) and 1 (XTS)
// name a cipher, so anything else is refused rather than guessed at.
int read_xts_mode(const OptText& text) {
    if (!present(text)) return 0;
    const std::string& s = *text;
    int value = 0;
    const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        fail("--xtsmode: '" + s + "' is not a decimal number");
    if (value != 0 && value != 1) fail("--xtsmode: " + s + " is not a mode; use 0 (AES-CTR) or 1 (XTS)");
    return value;
}

// The key is a secret: the diagnostic names the option, never its text.
Bytes read_hex_option(const std::string& text, std::string_view option) {
    Bytes out;
    if (!try_hexstr_to_bytearray(text, out)) fail(std::string(option) + ": not valid hexadecimal text");
    return out;
}

}  // namespace

Bytes make_encrypted_user_data(const Options& args) {
    if (!present(args.key) || !present(args.iv)) {
        printf_red("[Error] No input key");
        stop_run(1);
    }
    const int xts_mode = read_xts_mode(args.xtsmode);
    const Bytes key = read_hex_option(*args.key, "--key");
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        printf_red("[Error] Key length error");
        stop_run(1);
    }
    std::string iv_text = *args.iv;
    if (xts_mode == 1) {
        if (key.size() != kXtsKeyLen) {
            printf_red("[Error] XTS mode key length error");
            stop_run(1);
        }
        // The XTS tweak takes the data unit number in its first four bytes, so
        // the zero counter digits move to the front and IV bytes 0-11 follow.
        if (iv_text.size() != kIvTextLen) fail("--iv: must be 32 hexadecimal digits");
        iv_text = iv_text.substr(kIvTextLen - kIvCounterDigits) + iv_text.substr(0, kIvTextLen - kIvCounterDigits);
    }
    const Bytes iv = read_hex_option(iv_text, "--iv");
    if (iv.size() != kIvLen) fail("--iv: must be 32 hexadecimal digits (16 bytes)");

    if (!present(args.datafile)) fail("--datafile: no user data file given");
    const std::string& path = *args.datafile;
    const Bytes data = read_file(path);

    Bytes encrypted;
    if (xts_mode == 1) {
        if (data.size() % 16 != 0)
            fail(path + ": " + std::to_string(data.size()) +
                 " bytes; XTS mode encrypts whole 16-byte blocks only, pad the file to a multiple of 16");
        encrypted = img_create_encrypt_data_xts(data, key, iv);
    } else {
        encrypted = img_create_encrypt_data(data, key, iv, 1);
    }
    return encrypted;
}

void encrypt_user_data_file(const Options& args) {
    Bytes encrypted = make_encrypted_user_data(args);
    write_file_atomic(*args.datafile, encrypted);
}

void encrypt_user_data(const Options& args, std::string_view main_chip) {
    Bytes encrypted = make_encrypted_user_data(args);
    // The key is placed first and the data file rewritten only once that has
    // worked: a run that fails leaves the file as it was, so running again
    // never encrypts it twice (with CTR, twice would give the plain data back).
    add_user_key(main_chip, args);
    write_file_atomic(*args.datafile, encrypted);
}

}  // namespace qm
