#pragma once
// Reading back the public key hashes an efuse map holds, where the efuse
// updates of each chip put them (efuse_map.cpp and the chip tables'
// place_pk_hash): the anchor of trust of the image verifier.
#include <string>
#include <vector>

#include "libs/chips/catalogue.h"
#include "libs/core/bytes.h"

namespace qm {

struct EfusePkHash {
    std::string field;  // where it stands, e.g. "slot 0 (bytes 28..60)"
    Bytes stored;       // the bytes as stored; a hash matches when it starts with them
    bool revoked = false;
    // The map bytes it was read from: at..at+length, and a tail kept apart.
    size_t at = 0, length = 0;
    size_t tail_at = 0, tail_length = 0;
};

struct EfusePkHashes {
    std::vector<EfusePkHash> hashes;  // the non-empty fields only
    std::string elsewhere;            // non-empty: the map says the hash is kept outside the efuse (qm520 flash OTP)
    // The application fields (later family): an application signature type of
    // 2 or more means the application is signed with a key of its own, whose
    // hash is the application slot's (none on a chip that keeps no such slot);
    // 0 or 1 mean it is checked as the boot loader is.
    unsigned app_signature_type = 0;
    unsigned app_encryption_type = 0;
    std::vector<EfusePkHash> app_hashes;
    bool app_has_own_key() const { return app_signature_type >= 2; }
};

// The public key hash fields of `map` for the chip; a map shorter than the
// chip's is an Error naming `what`.
EfusePkHashes efuse_public_key_hashes(const Chip& chip, ByteView map, std::string_view what);

// For the chips' readers: adds the field unless its bytes are all zero. A hash
// with a tail kept apart (`tail_at` non-zero) has its first 32 bytes at `at`.
void add_pk_hash(EfusePkHashes& out, std::string field, Bytes stored, size_t at, size_t tail_at = 0,
                 bool revoked = false);
// "bytes <from>..<to>", the way a field names its place.
std::string efuse_bytes_text(size_t from, size_t to);

// True when `pk_hash` (32 or 48 bytes) starts with the stored bytes of a field
// that is not revoked.
bool efuse_hash_matches(const EfusePkHash& field, ByteView pk_hash);

}  // namespace qm
