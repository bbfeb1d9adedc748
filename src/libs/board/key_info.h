#pragma once
// Inspection of a signing key: the public key as an image holds it, its hash,
// and for every chip the bytes its efuse holds of that hash, where, and the
// options that put them there: the value to program. The forms come from the
// chips' own efuse placement run on a blank map, so they are what a build run
// writes. The private value of a private key is never part of the description.
#include <string>

#include "libs/board/artifact_info.h"
#include "libs/keys/ec_key.h"

namespace qm {

// How the key was given: its description names it and says what it is.
struct KeyOrigin {
    std::string name;          // the file, "env:NAME", or the token URI without its PIN
    uint64_t size = 0;         // bytes of the PEM text (0 for a token)
    bool private_key = false;  // given as a private key (its public half is shown)
};

// Kind "private_key" or "public_key". `chip`: that chip's forms only.
ArtifactInfo describe_signing_key(const EcKey& key, const KeyOrigin& origin, const Chip* chip = nullptr);

// A PEM key that could not be read (another curve, not EC, damaged): the
// description with the failed check, naming the problem.
ArtifactInfo describe_unreadable_key(const KeyOrigin& origin, std::string problem);

// True when `data` is PEM text holding a private or public key block: it
// starts (after blank space) with an armour line, and a block is a key's (a
// curve's parameters block may stand before a private key, as `openssl
// ecparam -genkey` writes it).
bool is_pem_key_text(ByteView data);
// True when the armour says public key.
bool is_pem_public_key(ByteView data);

}  // namespace qm
