/*
 * Turns option values into Secrets and asks for passphrases on the terminal. resolve_secret looks
 * at the prefix: env: reads an environment variable, file: reads a file up to kSecretFileLimit
 * bytes, and anything else is the value itself; each failure ends in an "[Error]" line naming the
 * option. prompt_passphrase reads keys one at a time in raw mode and wipes its buffer after
 * copying it into the Secret.
 */
#include "driver/key_sources.h"

#include <cstdlib>

#include "driver/terminal_console.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "platform/platform.h"

namespace qm {

Secret resolve_secret(const std::string& text, std::string_view option) {
    const std::string opt(option);
    if (text.rfind("env:", 0) == 0) {
        const std::string name = text.substr(4);
        // A bare "env:" with no name is reported as unset, without calling getenv.
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (!value) fail_error_line(opt + ": the environment variable \"" + name + "\" (env:) is not set");
        if (!*value) fail_error_line(opt + ": the environment variable \"" + name + "\" (env:) is empty");
        return Secret(value);
    }
    if (text.rfind("file:", 0) == 0) {
        const std::string path = text.substr(5);
        Bytes data;
        std::string error;
        // A secret's file is an input of the run, never one of its outputs.
        if (!try_read_file(nullptr, path, data, error, kSecretFileLimit))
            fail_error_line(opt + ": cannot read the file \"" + path + "\" (file:): " + error);
        size_t len = data.size();
        // At most one line end is removed: "abc\r\n" and "abc\n" both give "abc", while "abc\n\n"
        // keeps "abc\n".
        if (len && data[len - 1] == '\n') --len;
        if (len && data[len - 1] == '\r') --len;
        Secret value(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len)));
        // The raw bytes read are wiped once the Secret holds its copy.
        wipe_bytes(data.data(), data.size());
        if (value.empty()) fail_error_line(opt + ": the file \"" + path + "\" (file:) is empty");
        return value;
    }
    return Secret(text);
}

std::string secret_origin(const std::string& text) {
    if (text.rfind("env:", 0) == 0 || text.rfind("file:", 0) == 0) return " " + text;
    return "";
}

Secret prompt_passphrase(const std::string& key_source) {
    if (!platform::stdin_is_terminal())
        fail_error_line(key_source +
                        ": the private key is encrypted; give its passphrase with --passphrase env:NAME or "
                        "--passphrase file:PATH (no terminal to ask on)");
    PincodeConsole& console = terminal_console();
    console.write("Passphrase of " + key_source + ": ");
    std::string entry;
    entry.reserve(256);  // no reallocation leaves a copy behind for the usual length
    {
        // raw exists only inside this block, so it has ended before the newline below is written.
        platform::RawInputSession raw;
        for (;;) {
            const int key = console.read_key();
            if (key < 0) {
                console.write("\n");
                wipe_string(entry);
                fail_error_line(key_source + ": input ended before the passphrase was finished with Enter");
            }
            const char c = static_cast<char>(key);
            if (c == '\r' || c == '\n') break;
            // Backspace and DEL drop the last character typed; on an empty entry they do nothing.
            if (c == '\b' || c == '\x7f') {
                if (!entry.empty()) entry.pop_back();
                continue;
            }
            entry.push_back(c);
        }
    }
    console.write("\n");
    Secret secret(entry);
    // The whole capacity is wiped, not just the size, so characters removed with backspace are
    // cleared too.
    wipe_bytes(entry.data(), entry.capacity());
    return secret;
}

}  // namespace qm
