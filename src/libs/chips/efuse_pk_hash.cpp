#include "libs/chips/efuse_pk_hash.h"

#include <algorithm>

#include "libs/chips/efuse_layout.h"
#include "libs/core/error.h"

namespace qm {

namespace {

// Places shared with the chip tables (qm520: efuse_qm520.cpp; qm530: efuse_qm530.cpp, efuse_later.h).
constexpr size_t kQm520HashAt = 64, kQm520HashEnd = 96, kQm520TailAt = 28, kQm520TailLen = 16;
constexpr size_t kQm520PlaceAt = 118;
constexpr uint8_t kQm520PlaceBits = 0x30, kQm520InFlashOtp = 0x10;
constexpr size_t kQm520Trim192At = 72;
constexpr size_t kQm530Slot0At = 28, kQm530Slot0TailAt = 192, kQm530Slot1At = 288, kQm530SlotLen = 48;
constexpr size_t kQm530RevokeAt = 111;

bool all_zero(ByteView b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

std::string bytes_text(size_t from, size_t to) { return "bytes " + std::to_string(from) + ".." + std::to_string(to); }

void add(EfusePkHashes& out, std::string field, Bytes stored, size_t at, size_t tail_at = 0, bool revoked = false) {
    if (all_zero(stored)) return;
    // A hash with a tail kept apart has its first 32 bytes at `at`.
    const size_t len = tail_at ? 32 : stored.size();
    const size_t tail_len = stored.size() - len;
    out.hashes.push_back({std::move(field), std::move(stored), revoked, at, len, tail_at, tail_len});
}

Bytes part(ByteView map, size_t at, size_t len) { return Bytes(map.begin() + at, map.begin() + at + len); }

}  // namespace

EfusePkHashes efuse_public_key_hashes(const Chip& chip, ByteView map, std::string_view what) {
    const EfuseLayout& e = chip.efuse;
    if (map.size() < e.map_size)
        fail(std::string(what) + ": efuse map of " + std::to_string(map.size()) + " bytes, " + std::string(chip.name) +
             " has " + std::to_string(e.map_size));
    EfusePkHashes out;
    if (chip.name == "qm520") {
        if ((map[kQm520PlaceAt] & kQm520PlaceBits) == kQm520InFlashOtp) {
            out.elsewhere = "the public key hash is kept in the flash OTP region (byte 118 bits 4-5)";
            return out;
        }
        Bytes wide = part(map, kQm520HashAt, kQm520HashEnd - kQm520HashAt);
        if (!all_zero(part(map, kQm520TailAt, kQm520TailLen))) {
            Bytes w = wide;
            append(w, part(map, kQm520TailAt, kQm520TailLen));
            add(out, bytes_text(kQm520HashAt, kQm520HashEnd) + " and " + bytes_text(kQm520TailAt, kQm520TailAt + 16), w,
                kQm520HashAt, kQm520TailAt);
        }
        if (all_zero(part(map, kQm520HashAt, kQm520Trim192At - kQm520HashAt)))
            add(out, bytes_text(kQm520Trim192At, kQm520HashEnd) + " (first 192 bits)",
                part(map, kQm520Trim192At, kQm520HashEnd - kQm520Trim192At), kQm520Trim192At);
        else
            add(out, bytes_text(kQm520HashAt, kQm520HashEnd), wide, kQm520HashAt);
        return out;
    }
    if (chip.name == "qm530") {
        const uint8_t revoke = map[kQm530RevokeAt];
        Bytes slot0 = part(map, kQm530Slot0At, 32);
        Bytes tail = part(map, kQm530Slot0TailAt, 16);
        if (!all_zero(tail)) {
            Bytes w = slot0;
            append(w, tail);
            add(out, "slot 0, " + bytes_text(kQm530Slot0At, kQm530Slot0At + 32) + " and " +
                         bytes_text(kQm530Slot0TailAt, kQm530Slot0TailAt + 16), w, kQm530Slot0At, kQm530Slot0TailAt,
                (revoke >> 4 & 1) != 0);
        } else {
            add(out, "slot 0, " + bytes_text(kQm530Slot0At, kQm530Slot0At + 32), slot0, kQm530Slot0At, 0,
                (revoke >> 4 & 1) != 0);
        }
        for (int slot = 1; slot <= 3; ++slot) {
            const size_t at = kQm530Slot1At + kQm530SlotLen * static_cast<size_t>(slot - 1);
            Bytes field = part(map, at, kQm530SlotLen);
            // A 32-byte hash leaves the last 16 bytes of its slot empty.
            if (all_zero(ByteView(field).subspan(32))) field.resize(32);
            const size_t len = field.size();
            add(out, "slot " + std::to_string(slot) + ", " + bytes_text(at, at + len), std::move(field), at, 0,
                (revoke >> (4 + slot) & 1) != 0);
        }
        return out;
    }
    add(out, bytes_text(e.pk_hash.at, e.pk_hash.at + e.pk_hash.len), part(map, e.pk_hash.at, e.pk_hash.len),
        e.pk_hash.at);
    return out;
}

bool efuse_hash_matches(const EfusePkHash& field, ByteView pk_hash) {
    return !field.revoked && !field.stored.empty() && field.stored.size() <= pk_hash.size() &&
           std::equal(field.stored.begin(), field.stored.end(), pk_hash.begin());
}

}  // namespace qm
