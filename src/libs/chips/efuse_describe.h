#pragma once
// An efuse map or mask taken apart into named fields, from the same chip
// tables the efuse updates write with (efuse_layout.h and the chip folders):
// what each option set, the key slots and the public key hashes, the lock
// words, and the bits that are set. Efuse bits only ever go from 0 to 1, so
// every set bit is permanent once burned; a set lock bit also makes its slot
// unwritable (write lock) or unreadable by software (read lock) for good.
//
// Secrets (image and application keys, the debug password, bytes no field
// explains, which is where user keys go) are given as present or absent
// unless `show_secrets` is set; their bytes are then not copied out at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/chips/catalogue.h"
#include "libs/core/bytes.h"

namespace qm {

struct EfuseFieldInfo {
    std::string name;        // stable id, e.g. "encryption_type", "image_key"
    size_t at = 0;           // bytes at..at+length of the map
    size_t length = 0;
    std::string where;       // the bytes or bits, as text ("byte 3 bits 0xf0")
    std::string value;       // decoded ("AES-128", "closed"), hex, or "present (16 bytes)" / "absent"
    bool secret = false;
    bool set = false;        // some bit of the field is 1
    unsigned set_bits = 0;   // bits that are 1: permanent once burned
    std::string locks;       // "" or e.g. "locked (lock word 0 bits 0x30080000 all set)"
};

struct EfuseMapInfo {
    bool mask = false;                  // a mask: 1 bits mark what is to be programmed
    std::vector<EfuseFieldInfo> fields;
    unsigned set_bits = 0;              // over the whole map
};

// `map` must hold at least the chip's map size (an Error naming `what` otherwise).
EfuseMapInfo describe_efuse_map(const Chip& chip, ByteView map, bool mask, bool show_secrets, std::string_view what);

// The AES key slots an image key or the application key of the chip is
// placed in, as the map holds them (a RAM image's key may have a slot of its own).
struct EfuseKeySlot {
    std::string field;  // e.g. "image key, bytes 60..92"
    Bytes stored;       // the slot's bytes (a key, then zero bytes)
};
std::vector<EfuseKeySlot> efuse_aes_key_slots(const Chip& chip, ByteView map, bool ram_image);

// The slot the boot ROM decrypts an image with a `key_len`-byte key from: the
// image key's (as long as the efuse update places such a key; a 16-byte key
// takes the first slot only), or with `application` the application key slots
// of the chip.
std::vector<EfuseKeySlot> efuse_decryption_key_slots(const Chip& chip, ByteView map, bool ram_image, size_t key_len,
                                                     bool xts, bool application);

// True when the slot holds exactly `key`, followed by zero bytes only.
bool efuse_key_slot_holds(const EfuseKeySlot& slot, ByteView key);

}  // namespace qm
