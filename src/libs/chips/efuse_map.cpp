#include "libs/chips/efuse_map.h"

#include <algorithm>
#include <cctype>

#include "libs/core/ciphers.h"
#include "libs/core/errors.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"

namespace qm {

namespace fs = std::filesystem;

Bytes bytearray_data_merge(Bytes data1, ByteView data2, size_t len) {
    if (data1.size() < len || data2.size() < len) fail("efuse merge of " + std::to_string(len) + " bytes past its data");
    for (size_t i = 0; i < len; ++i) data1[i] |= data2[i];
    return data1;
}

Bytes efuse_protect_data(ByteView map) {
    auto [key, iv] = get_security_key();
    Bytes out(kEfuseHeaderLen, 0);
    put_bytes(out, 0, get_crc32_bytearray(map), "efuse data header");
    append(out, img_create_encrypt_data(map, key, iv, 0));
    return out;
}

EfuseFileContent read_efuse_data_file(const fs::path& path) {
    Bytes file = read_file(path);
    if (file.size() <= kEfuseHeaderLen) return {std::move(file), true};
    printf("Decrypt efuse data");
    ByteView encrypted = ByteView(file).subspan(kEfuseHeaderLen);
    if (encrypted.size() % 16 != 0)
        fail(path.string() + ": encrypted efuse data is " + std::to_string(encrypted.size()) +
             " bytes, not a multiple of 16 (file truncated or not an efuse data file)");
    auto [key, iv] = get_security_key();
    EfuseFileContent content{img_create_decrypt_data(encrypted, key, iv, 0), true};
    content.crc_ok = crc32_of(content.map) == read_u32_le(file, 0, path.string());
    return content;
}

void EfuseUpdate::place(size_t at, ByteView src, size_t len) {
    Bytes field(len, 0);
    std::copy_n(src.begin(), std::min(len, src.size()), field.begin());
    put_bytes(map, at, field, "efuse map");
}

void EfuseUpdate::mark(size_t at, size_t len) {
    // Built from the four-byte pattern FF FF FF FF, one per word of the region.
    static constexpr uint8_t mask_4bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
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
    if (hash.size() > field_len)
        printf("[Warning] The public key hash is ", hash.size(), " bytes long but its efuse field at byte ", at,
               " holds ", field_len, ": only its first ", field_len, " bytes are placed");
    upd.place(at, hash, field_len);
    upd.mark(at, field_len);
}

void place_pk_hash_plain(EfuseUpdate& upd, ByteView hash) {
    place_hash_field(upd, upd.chip.pk_hash.at, hash, upd.chip.pk_hash.len);
    upd.rw_lock0 |= upd.chip.pk_hash.locks;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::vector<EdataItem> parse_edata(std::string_view value, size_t map_size) {
    std::vector<EdataItem> items;
    size_t number = 0;
    while (true) {
        ++number;
        size_t semi = value.find(';');
        std::string_view item = value.substr(0, semi);
        const std::string where = "--edata item " + std::to_string(number);
        if (trim(item).empty()) fail(where + " is empty (items are start,hex separated by ';')");
        size_t comma = item.find(',');
        if (comma == std::string_view::npos) fail(where + " has no comma (expected start,hex)");
        std::string_view start = trim(item.substr(0, comma));
        std::string_view hex = trim(item.substr(comma + 1));
        if (start.size() >= 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) start.remove_prefix(2);
        if (start.empty() || !all_hex(start)) fail(where + ": the start offset is not a hexadecimal number");
        if (hex.size() % 2 != 0) {
            printf_red("[Error] The edata hex_str not correct hexadecimal string");
            stop_run(1);
        }
        if (!all_hex(hex)) fail(where + ": the data is not hexadecimal (two digits per byte)");
        if (hex.empty()) fail(where + ": no data bytes after the comma");
        // Offsets past the map are refused; reading them digit by digit keeps huge values from overflowing.
        size_t offset = 0;
        for (char c : start) {
            offset = offset * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                           ? c - '0'
                                                           : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
            if (offset > map_size) break;
        }
        Bytes bytes;
        try_hexstr_to_bytearray(hex, bytes);
        if (offset > map_size || bytes.size() > map_size - offset)
            fail(where + ": " + std::to_string(bytes.size()) + " bytes from offset 0x" + std::string(start) +
                 " reach past the end of the " + std::to_string(map_size) + "-byte efuse map");
        items.push_back({offset, std::move(bytes)});
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
    }
    return items;
}

}  // namespace qm
