#pragma once
// A signature made elsewhere: the signature, its public key and that key's
// hash, as the command line gives them in base64.
#include <string_view>

#include "libs/core/bytes.h"

namespace qm {

struct ExternalSignature {
    Bytes signature;
    Bytes public_key;
    Bytes public_key_hash;
};

// Standard base64 (RFC 4648): whole groups of four, '=' padding only at the
// end, line breaks and blanks between groups allowed. Other text throws the
// error line "<what> is not valid base64 text".
Bytes decode_base64(std::string_view text, std::string_view what);

}  // namespace qm
