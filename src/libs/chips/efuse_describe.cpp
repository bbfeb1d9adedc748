/*
 * Takes an efuse map or mask apart into named fields using the chip's efuse layout tables, and
 * copies out the key slots that an image or application key is read from. describe_efuse_map runs
 * a fixed list of group functions over one Describer. The Describer records each field's bytes,
 * set bits and lock state, and marks which map bytes are covered; other_bytes then reports the
 * non-zero bytes that no group covered. Secret fields read only as present or absent unless
 * secrets are shown, and in mask mode every value becomes a count of bits marked for programming.
 */
#include "libs/chips/efuse_describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_pk_hash.h"
#include "libs/core/error.h"

namespace qm {

namespace {

// Counts the 1 bits over all bytes; for example {0x03, 0x80} gives 3.
unsigned bits_in(ByteView b) {
    unsigned n = 0;
    for (uint8_t v : b) n += static_cast<unsigned>(std::popcount(v));
    return n;
}

bool all_zero(ByteView b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// The end of the range is exclusive: at 60 with len 32 gives "bytes 60..92", and len 1 gives "byte
// 60".
std::string bytes_where(size_t at, size_t len) {
    return len == 1 ? fmt::format("byte {}", at) : fmt::format("bytes {}..{}", at, at + len);
}

// The mask is printed as a 0x-prefixed hex pair, such as "byte 3 bits 0x0c".
std::string bits_where(size_t at, uint8_t bits) { return fmt::format("byte {} bits {:#04x}", at, bits); }

// The type index comes from the encryption_type loop; types 4 to 6 are all named AES-XTS.
const char* aes_type_name(int type) {
    switch (type) {
        case 1: return "AES-128";
        case 2: return "AES-256";
        case 3: return "AES-192";
        default: return "AES-XTS";
    }
}

// Holds the chip's layout by reference and the map view, and collects fields in the order the
// groups push them. covered_ has one flag per map byte, and other_bytes reads it after every group
// has run.
class Describer {
public:
    Describer(const Chip& chip, ByteView map, bool mask, bool show_secrets)
        : e_(chip.efuse), map_(map), mask_(mask), show_(show_secrets), covered_(chip.efuse.map_size, false) {}

    std::vector<EfuseFieldInfo> fields;

    // A field of whole bytes; `value` is how a map's bytes read.
    void bytes_field(std::string name, size_t at, size_t len, std::string value, bool secret = false,
                     std::string locks = {}) {
        ByteView b = map_.subspan(at, len);
        // A field counts as set when any of its bytes is non-zero; where and value are filled in
        // next.
        EfuseFieldInfo f{std::move(name), at, len, "", "", secret, !all_zero(b), bits_in(b), std::move(locks)};
        f.where = bytes_where(at, len);
        // In mask mode the caller's decoded value is dropped in favour of the count of marked
        // bits.
        f.value = mask_ ? mask_value(f.set_bits) : std::move(value);
        cover(at, len);
        fields.push_back(std::move(f));
    }

    // A field of some bits of one byte.
    void bit_field(std::string name, size_t at, uint8_t bits, std::string value) {
        // Only the bits in `bits` count: byte 3 = 0x3C with bits 0x0C gives v = 0x0C, which is 2
        // set bits.
        const uint8_t v = static_cast<uint8_t>(map_[at] & bits);
        EfuseFieldInfo f{std::move(name), at, 1, "", "", false, v != 0, static_cast<unsigned>(std::popcount(v)), {}};
        f.where = bits_where(at, bits);
        f.value = mask_ ? mask_value(f.set_bits) : std::move(value);
        cover(at, 1);
        fields.push_back(std::move(f));
    }

    // A key or password: its bytes only when asked for.
    std::string secret_value(ByteView b) const {
        // An all-zero field reads as absent even when secrets are shown.
        if (all_zero(b)) return "absent";
        if (show_) return bytes_to_hex(b);
        // The field's size, nothing read from its bytes.
        return fmt::format("present ({} bytes)", b.size());
    }

    // Returns an empty string when the field has no lock bits. Otherwise it compares the chosen
    // bits against the little-endian word at word_at. Any word other than lock0_at is called word
    // 1. For example, bits 0x00300000 with a word of 0x00100000 gives "partly locked".
    std::string lock_state(uint32_t bits, size_t word_at) const {
        if (bits == 0) return {};
        const uint32_t word = read_u32_le(map_, word_at);
        const uint32_t have = word & bits;
        const int word_no = word_at == e_.lock0_at ? 0 : 1;
        if (have == bits) return fmt::format("locked (lock word {} bits {:#010x} all set)", word_no, bits);
        if (have == 0) return fmt::format("not locked (lock word {} bits {:#010x})", word_no, bits);
        return fmt::format("partly locked (lock word {} bits {:#010x} of {:#010x})", word_no, have, bits);
    }

    uint8_t byte(size_t at) const { return map_[at]; }
    bool mask() const { return mask_; }
    bool show() const { return show_; }
    ByteView map() const { return map_; }

    // Non-zero bytes no field explains: --edata items and user keys, so
    // they are secrets too. Hidden, they are one row that says whether there
    // are any, not where they lie.
    void other_bytes() {
        // With secrets hidden and no mask, only the count of uncovered non-zero bytes is taken.
        // One row at 0 with length 0 is pushed, so no position is revealed.
        if (!mask_ && !show_) {
            size_t count = 0;
            for (size_t i = 0; i < covered_.size(); ++i) count += !covered_[i] && map_[i] != 0;
            if (count) fields.push_back({"other", 0, 0, "bytes no field explains", "present", true, true, 0, {}});
            return;
        }
        // Otherwise each maximal run of uncovered non-zero bytes becomes its own row. For example,
        // non-zero bytes 100 and 101 followed by a zero at 102 give "bytes 100..102". The row is
        // marked secret unless this is a mask.
        size_t i = 0;
        while (i < covered_.size()) {
            if (covered_[i] || map_[i] == 0) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < covered_.size() && !covered_[j] && map_[j] != 0) ++j;
            ByteView b = map_.subspan(i, j - i);
            EfuseFieldInfo f{"other", i, j - i, "", "", !mask_, true, bits_in(b), {}};
            f.where = bytes_where(i, j - i);
            f.value = mask_ ? mask_value(f.set_bits)
                            : show_ ? bytes_to_hex(b) : fmt::format("present ({} non-zero bytes no field explains)", j - i);
            fields.push_back(std::move(f));
            i = j;
        }
    }

    // Clamped to the map size, so a range that runs past the end marks only the bytes that exist.
    void cover(size_t at, size_t len) {
        for (size_t k = at; k < at + len && k < covered_.size(); ++k) covered_[k] = true;
    }

private:
    static std::string mask_value(unsigned bits) {
        return bits ? fmt::format("to be programmed ({} bits marked)", bits) : "not marked";
    }

    const EfuseLayout& e_;
    ByteView map_;
    bool mask_;
    bool show_;
    std::vector<bool> covered_;
};

// Example: with debug codes 0x3 and 0xF, a nibble of 0xF gives "closed", 0 is always "open", and
// 0x5 gives "unknown code 0x5".
std::string on_off(bool on) { return on ? "on" : "off"; }

std::string access_mode(uint8_t code, uint8_t pswd, uint8_t closed) {
    if (code == 0) return "open";
    if (code == pswd) return "password";
    if (code == closed) return "closed";
    return fmt::format("unknown code {:#x}", code);
}

// The flash encryption type byte 0 holds, by the chip's codes (the most
// specific code first: XTS codes hold the bits of the AES-128 code).
std::string encryption_type(const EfuseLayout& e, uint8_t b0) {
    // Walks from the highest type down to 1, so XTS codes are tried before the AES-128 code whose
    // bits they contain; a code value of 0 means the chip has no such type. Later family example:
    // byte 0 = 0x07 misses 0xF and 0xB, then matches 0x7 at type 4, giving AES-XTS. Earlier
    // family: clear is 0, so the mask is 0x83, and 0x85 & 0x83 = 0x81 gives AES-128.
    for (int t = static_cast<int>(e.enc_codes.size()) - 1; t >= 1; --t) {
        const EncCode code = e.enc_codes[static_cast<size_t>(t)];
        if (code.value == 0) continue;
        const uint8_t bits = code.clear ? code.clear : 0x83;
        if ((b0 & bits) == code.value)
            return fmt::format("{} (byte 0 = {:#04x})", aes_type_name(t), b0);
    }
    // No code matched: the value reads "none" only when bits 0x8F are all clear.
    return (b0 & 0x8F) == 0 ? "none" : fmt::format("unknown code (byte 0 = {:#04x})", b0);
}

// 32 bytes when the rule allows AES-256 or above or is sized by the key, else 16; the earlier
// family's flash_key (widest type 3) gives 32.
size_t key_field_len(const KeyRule& rule) { return rule.widest_type >= 2 || rule.sized_by_key ? 32 : 16; }

// The fields of the map, group by group in the order they are shown; each
// reads its bytes where the chip's layout places them.

// The option bits and the debug password.
void describe_options(Describer& d, const Chip& chip, std::string_view) {
    // The trailing name parameter is unused here; it keeps the FieldGroup signature.
    const EfuseLayout& e = chip.efuse;
    const OptionPlaces& o = e.options;
    d.bit_field("encryption_type", 0, 0xFF, encryption_type(e, d.byte(0)));
    {
        // A two-bit sign config at the chip's shift: the earlier family uses byte 0 shift 2, the
        // later one byte 92 shift 7.
        const unsigned sign = (d.byte(e.sign_at) >> e.sign_shift) & 0x3;
        d.bit_field("signature", e.sign_at, static_cast<uint8_t>(0x3u << e.sign_shift),
                    sign ? fmt::format("required (sign_cfg {})", sign) : "not required");
    }
    // The debug mode is the high nibble of byte 3: 0 open, 0x3 password, 0xF closed.
    d.bit_field("debug_mode", 3, 0xF0, access_mode(static_cast<uint8_t>(d.byte(3) >> 4), 0x3, 0xF));
    // JTAG reads closed with both bits 0x0C set and partly closed with one.
    d.bit_field("jtag", 3, 0x0C, (d.byte(3) & 0x0C) == 0x0C ? "closed" : (d.byte(3) & 0x0C) ? "partly closed" : "open");
    // The ISP mode, anti-rollback and keep-debug-closed rows appear only when the chip's table
    // gives them a place.
    if (o.isp_mode_at)
        d.bit_field("isp_mode", *o.isp_mode_at, 0x03, access_mode(d.byte(*o.isp_mode_at) & 0x03, 0x1, 0x3));
    if (o.anti_rollback)
        d.bit_field("anti_rollback", o.anti_rollback->at, o.anti_rollback->bits,
                    on_off((d.byte(o.anti_rollback->at) & o.anti_rollback->bits) != 0));
    // Inverted: a set bit means the HBN jump is off.
    d.bit_field("hbn_jump", o.hbn_jump_off.at, o.hbn_jump_off.bits,
                (d.byte(o.hbn_jump_off.at) & o.hbn_jump_off.bits) ? "off" : "on");
    if (o.keep_dbg_closed)
        d.bit_field("keep_debug_closed", o.keep_dbg_closed->at, o.keep_dbg_closed->bits,
                    on_off((d.byte(o.keep_dbg_closed->at) & o.keep_dbg_closed->bits) != 0));
    d.bit_field("hbn_sign", o.hbn_sign.at, o.hbn_sign.bits, on_off((d.byte(o.hbn_sign.at) & o.hbn_sign.bits) != 0));
    {
        // Two bits at pdelay_shift of a little-endian word. For the later family, word 92 with
        // shift 24 is byte 95 bits 0-1. The row spans the whole 4-byte word.
        const uint32_t word = read_u32_le(d.map(), o.pdelay_word_at);
        const unsigned delay = (word >> o.pdelay_shift) & 0x3;
        EfuseFieldInfo f{"flash_power_delay", o.pdelay_word_at, 4, "", "", false, delay != 0,
                         static_cast<unsigned>(std::popcount(delay)), {}};
        f.where = fmt::format("bits {}-{} of the word at bytes {}..{}", o.pdelay_shift, o.pdelay_shift + 1,
                              o.pdelay_word_at, o.pdelay_word_at + 4);
        f.value = d.mask() ? (delay ? "to be programmed" : "not marked") : std::to_string(delay);
        d.fields.push_back(std::move(f));
    }
    if (e.key_flag)
        d.bit_field("key_flag", e.key_flag->at, e.key_flag->bits,
                    (d.byte(e.key_flag->at) & e.key_flag->bits) ? "set: an image key is placed" : "not set");

    // The debug password is secret, and its lock state is read from lock word 0.
    d.bytes_field("debug_password", o.pswd_at, o.pswd_len, d.secret_value(d.map().subspan(o.pswd_at, o.pswd_len)),
                  true, d.lock_state(o.pswd_locks, e.lock0_at));
}

// Public key hashes, where the chip keeps them, and their revocation.
void describe_public_key_hashes(Describer& d, const Chip& chip, std::string_view what) {
    const EfuseLayout& e = chip.efuse;
    // The helper reports one of three things: a text saying the hash is kept outside the efuse
    // map, a list of stored hashes, or neither.
    const EfusePkHashes hashes = efuse_public_key_hashes(chip, d.map(), what);
    if (!hashes.elsewhere.empty()) {
        EfuseFieldInfo f{"public_key_hash", 0, 0, "flash OTP", hashes.elsewhere, false, true, 0, {}};
        d.fields.push_back(std::move(f));
    } else if (hashes.hashes.empty()) {
        // Nothing stored: the default hash place is still reported (as "absent"), so its lock
        // state and any marked mask bits show.
        d.bytes_field("public_key_hash", e.pk_hash.at, e.pk_hash.len, "absent", false,
                      d.lock_state(e.pk_hash.locks, e.lock0_at));
    }
    for (const EfusePkHash& h : hashes.hashes) {
        EfuseFieldInfo f{"public_key_hash", h.at, h.length, "", "", false, true, bits_in(h.stored), {}};
        f.where = h.field;
        f.value = d.mask() ? fmt::format("to be programmed ({} bits marked)", f.set_bits)
                           : bytes_to_hex(h.stored) + (h.revoked ? " (revoked)" : "");
        // Only a hash at the default place carries the pk_hash lock state.
        if (h.at == e.pk_hash.at) f.locks = d.lock_state(e.pk_hash.locks, e.lock0_at);
        d.cover(h.at, h.length);
        // A hash with a tail region also marks that region covered, so it does not reappear under
        // "other".
        if (h.tail_length) d.cover(h.tail_at, h.tail_length);
        d.fields.push_back(std::move(f));
    }
    // The high nibble marks revoked slots, bits 0x10 to 0x80 standing for slots 0 to 3; for
    // example 0x50 gives "slots 0 2 ".
    if (const std::optional<size_t> revoke_at = e.pk_hash_revoke_at) {
        const uint8_t revoke = d.byte(*revoke_at);
        d.bit_field("public_key_hash_revoked", *revoke_at, 0xF0,
                    (revoke & 0xF0) == 0 ? "none"
                                         : fmt::format("slots {}{}{}{}", revoke & 0x10 ? "0 " : "",
                                                       revoke & 0x20 ? "1 " : "", revoke & 0x40 ? "2 " : "",
                                                       revoke & 0x80 ? "3" : ""));
    }
}

// Key slots: the image key and a RAM image's key where it has its own slot.
// A 16-byte key sets the lock bits of one slot, a longer one those of two.
// The lock state comes from the lock word alone, never from the key's bytes.
void describe_image_keys(Describer& d, const Chip& chip, std::string_view) {
    const EfuseLayout& e = chip.efuse;
    // Reports the 16-byte lock state. A longer slot whose 32-byte lock set differs reports both,
    // such as "first 16 bytes locked ...; all 32 bytes partly locked ...".
    auto key_slot_field = [&](std::string name, const KeyRule& r) {
        const size_t len = key_field_len(r);
        std::string locks = d.lock_state(r.locks_16, e.lock0_at);
        if (len > 16 && r.locks_32 != r.locks_16)
            locks = "first 16 bytes " + locks + "; all " + std::to_string(len) + " bytes " + d.lock_state(r.locks_32, e.lock0_at);
        d.bytes_field(std::move(name), r.at, len, d.secret_value(d.map().subspan(r.at, len)), true, std::move(locks));
    };
    key_slot_field("image_key", e.flash_key);
    // A RAM image key gets its own row only at a different offset; the later family's shared
    // image_key yields one row.
    if (e.ram_key.at != e.flash_key.at) key_slot_field("ram_image_key", e.ram_key);
}

// The application keys, their types and their public key hash.
void describe_app_keys(Describer& d, const Chip& chip, std::string_view) {
    const EfuseLayout& e = chip.efuse;
    // Chips without application fields, such as the earlier family, have no rows here.
    if (!e.app) return;
    const ByteView map = d.map();
    for (const AppKeyRule& r : e.app->key_rules) {
        // Lock word 0 is used when the rule has locks0 bits or the chip has no word 1. The later
        // 32-byte key has locks0 = 0, so its state comes from lock word 1.
        const bool in_word_0 = r.locks0 || !e.lock1_at;
        d.bytes_field(fmt::format("app_key_{}", r.len * 8), r.at, r.len, d.secret_value(map.subspan(r.at, r.len)), true,
                      in_word_0 ? d.lock_state(r.locks0, e.lock0_at) : d.lock_state(r.locks1, *e.lock1_at));
    }
    const uint32_t word = read_u32_le(map, e.app->type_word_at);
    // Each type is masked out of the type word and shifted down to its numeric value.
    const uint32_t sign = (word & e.app->sign.mask()) >> e.app->sign.shift;
    const uint32_t enc = (word & e.app->encryption.mask()) >> e.app->encryption.shift;
    EfuseFieldInfo f{"app_types", e.app->type_word_at, 4, "", "", false, sign || enc,
                     static_cast<unsigned>(std::popcount(sign) + std::popcount(enc)), {}};
    f.where = fmt::format("bits {}-{} and {}-{} of the word at bytes {}..{}", e.app->sign.shift,
                          e.app->sign.shift + e.app->sign.width - 1, e.app->encryption.shift,
                          e.app->encryption.shift + e.app->encryption.width - 1, e.app->type_word_at,
                          e.app->type_word_at + 4);
    f.value = d.mask() ? (f.set ? "to be programmed" : "not marked")
                       : fmt::format("signature type {}, encryption type {}", sign, enc);
    d.fields.push_back(std::move(f));
    if (!e.app->hash.rules.empty()) {
        size_t len = 0;
        // The hash field is as long as the longest hash rule.
        for (const AppHashRule& r : e.app->hash.rules) len = std::max(len, r.len);
        const ByteView hash = map.subspan(e.app->hash.at, len);
        // The application key hash is not secret, so its hex is shown whenever it is non-zero.
        d.bytes_field("app_public_key_hash", e.app->hash.at, len, all_zero(hash) ? "absent" : bytes_to_hex(hash));
    }
}

// The lock words last: each set bit locks a slot for good.
void describe_lock_words(Describer& d, const Chip& chip, std::string_view) {
    const EfuseLayout& e = chip.efuse;
    // The lock words are read as little-endian words and covered like any field, so set lock bits
    // never count as "other".
    d.bytes_field("lock_word_0", e.lock0_at, 4, fmt::format("{:#010x}", read_u32_le(d.map(), e.lock0_at)));
    if (e.lock1_at)
        d.bytes_field("lock_word_1", *e.lock1_at, 4, fmt::format("{:#010x}", read_u32_le(d.map(), *e.lock1_at)));
}

using FieldGroup = void (*)(Describer&, const Chip&, std::string_view);
// The order of this list is the order of the rows in the result.
constexpr FieldGroup kFieldGroups[] = {describe_options, describe_public_key_hashes, describe_image_keys,
                                       describe_app_keys, describe_lock_words};

// Set bits outside the secrets: a count over a key would tell of its bytes.
unsigned open_set_bits(ByteView map, const std::vector<EfuseFieldInfo>& fields) {
    std::vector<bool> open(map.size(), false), secret(map.size(), false);
    for (const EfuseFieldInfo& f : fields)
        for (size_t k = f.at; k < f.at + f.length && k < map.size(); ++k) (f.secret ? secret : open)[k] = true;
    unsigned n = 0;
    for (size_t k = 0; k < map.size(); ++k)
        if (open[k] && !secret[k]) n += static_cast<unsigned>(std::popcount(map[k]));
    return n;
}

}  // namespace

EfuseMapInfo describe_efuse_map(const Chip& chip, ByteView map, bool mask, bool show_secrets, std::string_view what) {
    const EfuseLayout& e = chip.efuse;
    // A shorter map fails and names `what`; a longer one is cut to the chip's map size.
    if (map.size() < e.map_size)
        fail(fmt::format("{}: efuse map of {} bytes, {} has {}", what, map.size(), chip.name, e.map_size));
    map = map.first(e.map_size);
    Describer d(chip, map, mask, show_secrets);
    for (FieldGroup describe : kFieldGroups) describe(d, chip, what);
    d.other_bytes();

    EfuseMapInfo info;
    info.mask = mask;
    // The full count is given only when secrets are shown or the map is a mask; otherwise bits
    // under secret fields are left out.
    info.set_bits = show_secrets || mask ? bits_in(map) : open_set_bits(map, d.fields);
    info.fields = std::move(d.fields);
    return info;
}

// The image or RAM image key slot comes first, at key_field_len bytes, then every application key
// slot. The result is empty when the map is too short.
std::vector<EfuseKeySlot> efuse_aes_key_slots(const Chip& chip, ByteView map, bool ram_image) {
    const EfuseLayout& e = chip.efuse;
    std::vector<EfuseKeySlot> out;
    if (map.size() < e.map_size) return out;
    const KeyRule& rule = ram_image ? e.ram_key : e.flash_key;
    const size_t len = key_field_len(rule);
    out.push_back({fmt::format("{} key, {}", ram_image ? "RAM image" : "image", bytes_where(rule.at, len)),
                   Bytes(map.begin() + rule.at, map.begin() + rule.at + len)});
    if (e.app)
        for (const AppKeyRule& r : e.app->key_rules)
            out.push_back({fmt::format("application key, {}", bytes_where(r.at, r.len)),
                           Bytes(map.begin() + r.at, map.begin() + r.at + r.len)});
    return out;
}

std::vector<EfuseKeySlot> efuse_decryption_key_slots(const Chip& chip, ByteView map, bool ram_image, size_t key_len,
                                                     bool xts, bool application) {
    const EfuseLayout& e = chip.efuse;
    std::vector<EfuseKeySlot> out;
    if (map.size() < e.map_size) return out;
    // Application keys: only slots exactly key_len long are returned, so a length with no matching
    // rule gives an empty list.
    if (application && e.app) {
        for (const AppKeyRule& r : e.app->key_rules)
            if (r.len == key_len)
                out.push_back({fmt::format("application key, {}", bytes_where(r.at, r.len)),
                               Bytes(map.begin() + r.at, map.begin() + r.at + r.len)});
        return out;
    }
    const KeyRule& rule = ram_image ? e.ram_key : e.flash_key;
    // The efuse update's encryption type: AES-128, -192, -256, and XTS with two AES-128 keys.
    const int type = xts ? 4 : key_len <= 16 ? 1 : key_len <= 24 ? 2 : 3;
    // When key_region gives 0 for this rule and type, the full slot width from key_field_len is
    // used.
    size_t len = key_region(rule, type, key_len);
    if (len == 0) len = key_field_len(rule);
    out.push_back({fmt::format("{} key, {}", ram_image ? "RAM image" : "image", bytes_where(rule.at, len)),
                   Bytes(map.begin() + rule.at, map.begin() + rule.at + len)});
    return out;
}

// An empty key never matches. A 16-byte key in a 32-byte slot matches only when bytes 16..31 are
// all zero.
bool efuse_key_slot_holds(const EfuseKeySlot& slot, ByteView key) {
    if (key.empty() || key.size() > slot.stored.size()) return false;
    ByteView s(slot.stored);
    return std::equal(key.begin(), key.end(), s.begin()) && all_zero(s.subspan(key.size()));
}

}  // namespace qm
