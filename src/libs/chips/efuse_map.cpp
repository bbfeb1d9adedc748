/*
 * Applies the low-level edits of one efuse update to its map and mask, and parses the --edata and
 * --keyoffset text. A field is written with place, which pads to the field length with zero bytes,
 * and marked with mark, which sets the same mask bytes to 0xFF. Single bits are OR-ed, or cleared
 * and then set, in a byte or a little-endian word. place_hash_field builds the hash placements on
 * these; lock bits are gathered in rw_lock0 rather than written here. parse_edata checks every
 * item's start and data against the map size before returning any item.
 */
#include "libs/chips/efuse_map.h"

#include <algorithm>
#include <cctype>

#include "libs/core/error.h"
#include "libs/core/log.h"
#include "libs/core/text.h"

namespace qm {

// The whole field is rewritten, not OR-ed: a 20-byte source in a 32-byte field gives 20 bytes then
// 12 zero bytes, and a 48-byte source keeps only its first 32.
void EfuseUpdate::place(size_t at, ByteView src, size_t len) {
    Bytes field(len, 0);
    std::copy_n(src.begin(), std::min(len, src.size()), field.begin());
    put_bytes(map, at, field, "efuse map");
}

void EfuseUpdate::or_map_bytes(size_t at, ByteView bits) {
    // Written as a subtraction so that at + size cannot overflow: with a 128-byte map, 8 bytes at
    // 120 pass and 9 fail.
    if (at > map.size() || bits.size() > map.size() - at)
        fail(fmt::format("efuse map of {} bytes has no room for {} bytes at {}", map.size(), bits.size(), at));
    // OR keeps every bit already set in the map.
    for (size_t i = 0; i < bits.size(); ++i) map[at + i] |= bits[i];
}

void EfuseUpdate::mark(size_t at, size_t len) {
    // Built from the four-byte pattern FF FF FF FF, one per word of the region.
    static constexpr uint8_t mask_4bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Writes in chunks of up to four bytes, the last one shorter: a length of 6 writes 4 bytes,
    // then 2.
    for (size_t done = 0; done < len; done += 4) {
        size_t n = std::min<size_t>(4, len - done);
        put_bytes(mask, at + done, ByteView(mask_4bytes, n), "efuse mask");
    }
}

void EfuseUpdate::or_map(ByteBits b) {
    if (b.at >= map.size()) fail("efuse map has no byte " + std::to_string(b.at));
    map[b.at] |= b.bits;
}

void EfuseUpdate::or_mask(ByteBits b) {
    if (b.at >= mask.size()) fail("efuse mask has no byte " + std::to_string(b.at));
    mask[b.at] |= b.bits;
}

void EfuseUpdate::update_map_byte(size_t at, uint8_t clear, uint8_t set) {
    if (at >= map.size()) fail("efuse map has no byte " + std::to_string(at));
    // Clearing comes first, so `set` wins where the two overlap: 0xF0 with clear 0x30 and set 0x10
    // gives 0xC0, then 0xD0.
    map[at] = static_cast<uint8_t>((map[at] & ~clear) | set);
}

void EfuseUpdate::update_map_word(size_t at, uint32_t clear, uint32_t set) {
    uint32_t word = read_u32_le(map, at, "efuse map");
    write_u32_le(map, at, (word & ~clear) | set, "efuse map");
}

void EfuseUpdate::or_mask_word(size_t at, uint32_t bits) {
    write_u32_le(mask, at, read_u32_le(mask, at, "efuse mask") | bits, "efuse mask");
}

void place_hash_field(EfuseUpdate& upd, size_t at, ByteView hash, size_t field_len) {
    // A hash longer than its field only warns; the update goes on with the cut hash.
    if (hash.size() > field_len)
        upd.ctx.info("[Warning] The public key hash is {} bytes long but its efuse field at byte {} holds {}: only its "
                  "first {} bytes are placed",
                  hash.size(), at, field_len, field_len);
    upd.place(at, hash, field_len);
    // The mask covers the whole field, zero padding included, not just the hash bytes.
    upd.mark(at, field_len);
}

void place_pk_hash_plain(EfuseUpdate& upd, ByteView hash) {
    place_hash_field(upd, upd.chip.pk_hash.at, hash, upd.chip.pk_hash.len);
    // The lock bits only accumulate in rw_lock0 here; they reach a lock word later.
    upd.rw_lock0 |= upd.chip.pk_hash.locks;
}

size_t place_app_pk_hash(EfuseUpdate& upd, int sign, ByteView hash) {
    // A layout without application fields stores no application hash.
    if (!upd.chip.app) return 0;
    const AppHash& app = upd.chip.app->hash;
    for (const AppHashRule& rule : app.rules) {
        // The first rule whose sign is -1 or equal to `sign` wins, so the order of the rules
        // matters.
        if (rule.sign != -1 && rule.sign != sign) continue;
        place_hash_field(upd, app.at, hash, rule.len);
        upd.or_map(rule.bits);
        // The whole mask byte at mask_mark is set, whatever the rule's length.
        upd.or_mask({app.mask_mark, 0xFF});
        return rule.len;
    }
    return 0;
}

namespace {

bool all_hex(std::string_view s) {
    // An empty string passes, so callers check for emptiness themselves.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The hex digits of an item's start, "0x" removed; they must be there.
std::string_view start_digits(std::string_view start, std::string_view where) {
    start = trim(start);
    // Only one "0x" or "0X" is removed; "0x" alone leaves nothing and fails.
    if (start.size() >= 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) start.remove_prefix(2);
    if (start.empty() || !all_hex(start)) fail(fmt::format("{}: the start offset is not a hexadecimal number", where));
    return start;
}

// The start offset of `len` bytes, refused unless they lie wholly inside the
// map; reading digit by digit keeps huge values from overflowing.
size_t start_offset(std::string_view digits, size_t len, size_t map_size, std::string_view where) {
    size_t offset = 0;
    for (char c : digits) {
        offset = offset * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Once the value passes map_size, each further digit only makes it bigger, so stopping
        // here avoids overflow: with a 128-byte map, "100" gives 1, then 16, then 256 and stops.
        if (offset > map_size) break;
    }
    // With a 128-byte map, 4 bytes at 0x7C fit and 5 do not.
    if (offset > map_size || len > map_size - offset)
        fail(fmt::format("{}: {} bytes from offset 0x{} reach past the end of the {}-byte efuse map", where, len,
                         digits, map_size));
    return offset;
}

}  // namespace

std::vector<EdataItem> parse_edata(std::string_view value, size_t map_size) {
    std::vector<EdataItem> items;
    size_t number = 0;
    while (true) {
        ++number;
        // A trailing ';' leaves an empty last item, which fails.
        size_t semi = value.find(';');
        std::string_view item = value.substr(0, semi);
        const std::string where = fmt::format("efuse data item {}", number);
        if (trim(item).empty()) fail(where + " is empty (items are start,hex separated by ';')");
        size_t comma = item.find(',');
        if (comma == std::string_view::npos) fail(where + " has no comma (expected start,hex)");
        std::string_view start = start_digits(item.substr(0, comma), where);
        std::string_view hex = trim(item.substr(comma + 1));
        // The odd-length check comes before the hex check, so "ABC" fails with the red line. An
        // empty string has an even length and passes both checks; the empty check below catches
        // it.
        if (hex.size() % 2 != 0) fail_error_line("The edata hex_str not correct hexadecimal string");
        if (!all_hex(hex)) fail(where + ": the data is not hexadecimal (two digits per byte)");
        if (hex.empty()) fail(where + ": no data bytes after the comma");
        Bytes bytes = bytes_from_hex(hex);
        // The offset is checked only after decoding, since the check needs the data length:
        // "0x10,AABB" gives start 16 with two bytes.
        const size_t offset = start_offset(start, bytes.size(), map_size, where);
        items.push_back({offset, std::move(bytes)});
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
    }
    return items;
}

size_t parse_key_offset(std::string_view text, size_t key_len, size_t map_size) {
    constexpr std::string_view where = "efuse data item 1";
    // A --keyoffset gets the same checks as an --edata start, with the key's length as the data
    // length.
    return start_offset(start_digits(text, where), key_len, map_size, where);
}

}  // namespace qm
