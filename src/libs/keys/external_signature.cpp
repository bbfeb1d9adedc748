/*
 * Decodes base64 text from the command line by removing blanks, counting up to two trailing '=',
 * checking the length and alphabet, and letting OpenSSL decode whole groups before the padding
 * bytes are cut off.
 */
#include "libs/keys/external_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "libs/core/error.h"

namespace qm {

Bytes decode_base64(std::string_view text, std::string_view what) {
    std::string compact;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
    size_t pad = 0;
    while (pad < 2 && pad < compact.size() && compact[compact.size() - 1 - pad] == '=') ++pad;
    bool ok = compact.size() % 4 == 0;
    for (size_t i = 0; ok && i < compact.size() - pad; ++i) {
        char c = compact[i];
        ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    }
    // EVP_DecodeBlock writes three bytes per group, padding included, so a final group with two
    // '=' gives 3 bytes, trimmed to 1 below. Empty text returns empty bytes.
    Bytes out(compact.size() / 4 * 3);
    if (ok && !compact.empty()) {
        int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
        ok = n == static_cast<int>(out.size());
    }
    if (!ok) {
        ERR_clear_error();
        fail_error_line(std::string(what) + " is not valid base64 text");
    }
    out.resize(out.size() - pad);
    return out;
}

}  // namespace qm
