#pragma once
// ECDSA verification against a public key as an image stores it: X || Y,
// each coordinate big-endian, 32 bytes for P-256 and 48 for P-384. Nothing
// here throws on bad input: a point off the curve, a signature of the wrong
// length or a library failure is an answer with its reason.
#include <span>
#include <string>

#include "libs/core/bytes.h"
#include "libs/keys/ec_key.h"

namespace qm {

// "P-256" for 64 bytes of coordinates, "P-384" for 96, "" otherwise.
std::string curve_of_coordinates(size_t coordinates_len);

struct SignatureCheck {
    bool ok = false;
    std::string reason;  // why not, when !ok
};

// Verifies `signature` (r || s, each as long as a coordinate) over `data`
// with the digest, against the public key `coordinates`.
SignatureCheck verify_ecdsa(ByteView coordinates, ByteView data, SignatureDigest digest, ByteView signature);
// The same over the parts of `data` one after the other, never joined.
SignatureCheck verify_ecdsa(ByteView coordinates, std::span<const ByteView> data, SignatureDigest digest,
                            ByteView signature);

// The coordinates of a PEM public key, or of a private key's own public key;
// throws Error as EcKey does when the text is not such a key.
Bytes public_coordinates_of(const KeyText& key);

}  // namespace qm
