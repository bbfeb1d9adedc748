/*
 * Reads the public key hashes back from an efuse map by the chip's layout: a chip's own reader
 * where it has one, otherwise the plain pk_hash field, then the application type fields and hash
 * where the layout has them. add_pk_hash turns each non-zero field into an EfusePkHash, and
 * efuse_hash_matches compares a candidate hash with one by prefix.
 */
#include "libs/chips/efuse_pk_hash.h"

#include <algorithm>

#include "libs/chips/efuse_layout.h"
#include "libs/core/error.h"

namespace qm {

std::string efuse_bytes_text(size_t from, size_t to) {
    return "bytes " + std::to_string(from) + ".." + std::to_string(to);
}

void add_pk_hash(EfusePkHashes& out, std::string field, Bytes stored, size_t at, size_t tail_at, bool revoked) {
    // An all-zero field is taken as holding no hash and is skipped.
    if (is_all_zero(stored)) return;
    // With a tail, the first 32 bytes are the main part: 48 stored bytes give 32 at `at` and 16 in
    // the tail.
    const size_t len = tail_at ? 32 : stored.size();
    const size_t tail_len = stored.size() - len;
    out.hashes.push_back({std::move(field), std::move(stored), revoked, at, len, tail_at, tail_len});
}

namespace {

// The application's types, and its hash where the application's signature
// type puts it: only a type with a hash rule stores one.
void read_app_fields(const AppFields& app, ByteView map, EfusePkHashes& out) {
    const uint32_t word = read_u32_le(map, app.type_word_at);
    // Each type is cut out of the same word with its field's mask and shift.
    out.app_signature_type = (word & app.sign.mask()) >> app.sign.shift;
    out.app_encryption_type = (word & app.encryption.mask()) >> app.encryption.shift;
    EfusePkHashes app_out;
    // Every rule with sign -1 or matching the stored type adds a field with its own length. They
    // go to a separate collection, so they never mix with the boot hashes.
    for (const AppHashRule& r : app.hash.rules)
        if (r.sign < 0 || static_cast<unsigned>(r.sign) == out.app_signature_type)
            add_pk_hash(app_out, "app_public_key_hash (" + efuse_bytes_text(app.hash.at, app.hash.at + r.len) + ")",
                        get_bytes(map, app.hash.at, r.len), app.hash.at);
    out.app_hashes = std::move(app_out.hashes);
}

}  // namespace

EfusePkHashes efuse_public_key_hashes(const Chip& chip, ByteView map, std::string_view what) {
    const EfuseLayout& e = chip.efuse;
    // Checked before anything is read; a longer map is accepted.
    if (map.size() < e.map_size)
        fail(std::string(what) + ": efuse map of " + std::to_string(map.size()) + " bytes, " + std::string(chip.name) +
             " has " + std::to_string(e.map_size));
    EfusePkHashes out;
    if (e.read_pk_hashes) {
        e.read_pk_hashes(map, out);
    } else {
        add_pk_hash(out, efuse_bytes_text(e.pk_hash.at, e.pk_hash.at + e.pk_hash.len),
                    get_bytes(map, e.pk_hash.at, e.pk_hash.len), e.pk_hash.at);
    }
    if (e.app) read_app_fields(*e.app, map, out);
    return out;
}

bool efuse_hash_matches(const EfusePkHash& field, ByteView pk_hash) {
    // A prefix match: 32 stored bytes match a 48-byte hash that starts with them. A revoked or
    // empty field never matches.
    return !field.revoked && !field.stored.empty() && field.stored.size() <= pk_hash.size() &&
           std::equal(field.stored.begin(), field.stored.end(), pk_hash.begin());
}

}  // namespace qm
