/*
 * Lists the accepted chip names, maps aliases to their main chip, and answers boot header
 * questions from a table of per-chip places. The queries for length, field offsets, flags and IV
 * all look the chip up with find_places, which holds only the six main chips, so an alias must
 * pass through get_nicky_name first. An unknown name gets zeros, false or an empty result rather
 * than an error.
 */
#include "libs/core/chip_catalogue.h"

#include <algorithm>

namespace qm {

namespace {

// Places in the boot header of one main chip. The flags are kept as bit
// numbers from the start of the header, as the boot ROM documents them.
struct HeaderPlaces {
    std::string_view chip;
    size_t header_len;
    // Byte offsets within the header of the image offset, length and hash fields, which
    // get_bootheader_info returns in that order.
    size_t offset_at, length_at, hash_at;
    size_t crc_ignore_bit, sign_bit;
};

// Chips of one family share every place except header_len, which is 176, 176 and 240 in the
// earlier family and 256 in the later one.
constexpr HeaderPlaces kEarlier310{"qm310", 176, 128, 120, 132, 944, 928};
constexpr HeaderPlaces kEarlier420{"qm420", 176, 128, 120, 132, 944, 928};
constexpr HeaderPlaces kEarlier430{"qm430", 240, 128, 120, 132, 944, 928};
constexpr HeaderPlaces kLater510{"qm510", 256, 124, 132, 136, 976, 960};
constexpr HeaderPlaces kLater520{"qm520", 256, 124, 132, 136, 976, 960};
constexpr HeaderPlaces kLater530{"qm530", 256, 124, 132, 136, 976, 960};
constexpr std::array<const HeaderPlaces*, 6> kPlaces{&kEarlier310, &kEarlier420, &kEarlier430,
                                                     &kLater510,   &kLater520,   &kLater530};

// Size of the public key and signature block that follows a signed header.
constexpr size_t kSignBlockLen = 140;
// AES IV and its CRC-32.
constexpr size_t kIvBlockLen = 20;

// A linear search over the six entries; a null result is how each caller detects an unknown chip.
const HeaderPlaces* find_places(std::string_view chip) {
    for (const HeaderPlaces* p : kPlaces)
        if (p->chip == chip) return p;
    return nullptr;
}

// The byte that holds bit `bit` of the header; a header too short to hold it
// is malformed input.
uint8_t header_byte(ByteView header, size_t bit) { return get_bytes(header, bit / 8, 1, "boot header")[0]; }

}  // namespace

const std::vector<std::string>& get_chip_name() {
    static const std::vector<std::string> names{"qm310", "qm314", "qm420", "qm424", "qm426", "qm430",
                                                "qm434", "qm510", "qm518", "qm520", "qm530"};
    return names;
}

std::string get_nicky_name(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> aliases[]{
        {"qm314", "qm310"}, {"qm424", "qm420"}, {"qm426", "qm420"}, {"qm434", "qm430"}, {"qm518", "qm510"}};
    for (const auto& [alias, main_chip] : aliases)
        if (alias == name) return std::string(main_chip);
    return std::string(name);
}

bool is_later_family(std::string_view main_chip) {
    return main_chip == "qm510" || main_chip == "qm520" || main_chip == "qm530";
}

Bytes get_ota_header_name() { return string_to_bytearray("QM31X_OTA_Ver1.0"); }

Bytes get_ota_hw_version_name() { return string_to_bytearray("NOV_Module_v1.1"); }

size_t get_bootheader_len(std::string_view main_chip) {
    const HeaderPlaces* p = find_places(main_chip);
    return p ? p->header_len : 0;
}

std::array<size_t, 3> get_bootheader_info(std::string_view main_chip) {
    const HeaderPlaces* p = find_places(main_chip);
    if (!p) return {0, 0, 0};
    return {p->offset_at, p->length_at, p->hash_at};
}

bool get_bootheader_crc_ignore(std::string_view main_chip, ByteView header) {
    const HeaderPlaces* p = find_places(main_chip);
    if (!p) return false;
    // For the earlier chips bit 944 is bit 0 of byte 118. A header too short to hold that byte
    // fails in header_byte.
    return (header_byte(header, p->crc_ignore_bit) >> (p->crc_ignore_bit % 8) & 1) != 0;
}

std::pair<int, int> get_bootheader_secure_boot_flag(std::string_view main_chip, ByteView header) {
    const HeaderPlaces* p = find_places(main_chip);
    if (!p) return {0, 0};
    // The byte at sign_bit / 8 (116 earlier, 120 later) holds sign in bits 0-1 and encrypt in bits
    // 2-3, so 0x06 gives sign 2 and encrypt 1.
    const int byte = header_byte(header, p->sign_bit);
    return {byte & 3, (byte >> 2) & 3};
}

Bytes get_aes_iv(std::string_view main_chip, ByteView image) {
    auto [sign, encrypt] = get_bootheader_secure_boot_flag(main_chip, image);
    if (encrypt == 0) return {};
    // The IV block follows the header and, on a signed image, the 140-byte key and signature
    // block, so a signed qm510 image has its IV at byte 256 + 140 = 396.
    const size_t start = get_bootheader_len(main_chip) + (sign != 0 ? kSignBlockLen : 0);
    if (start >= image.size()) return {};
    // An image that ends inside the block yields only the bytes it has, and one that ends before
    // the block yields nothing.
    const size_t len = std::min(kIvBlockLen, image.size() - start);
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(start),
                 image.begin() + static_cast<std::ptrdiff_t>(start + len));
}

}  // namespace qm
