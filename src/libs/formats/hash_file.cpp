/*
 * Tells whether a blob is a hash file by three tests, strongest first. The first test passes when
 * the last 32 bytes are the SHA-256 of everything before them. Failing that, the data before those
 * 32 bytes is a boot image or xz stream whose own structure ends exactly where the digest would
 * start. The last resort is a name ending in ".hash".
 */
#include "libs/formats/hash_file.h"

#include <algorithm>

#include "libs/core/ciphers.h"
#include "libs/formats/boot_header.h"
#include "libs/formats/ota_package.h"

namespace qm {

namespace {

// The last two bytes of an xz stream footer; xz_ends_at looks for them right before where the
// digest would start.
constexpr std::string_view kXzFooterMagic = "YZ";

// An image whose header (of either family's layout) puts its end exactly at `end`.
bool image_ends_at(ByteView data, size_t end) {
    if (!has_boot_magic(data)) return false;
    // Both header layouts are tried because the boot magic alone does not say which family the
    // image belongs to.
    for (const HeaderGeometry& g : {earlier_family_header(176), later_family_header(WideHash::none)}) {
        if (data.size() < g.header_len) continue;
        // The sum is taken in 64 bits so that two large u32 fields cannot wrap round to a small
        // value. For example, offset 0x1000 plus length 0x20000 gives 0x21000, which matches only
        // when the digest starts at byte 0x21000.
        const uint64_t image_end = uint64_t{read_u32_le(data, g.image_offset_at)} + read_u32_le(data, g.image_length_at);
        if (image_end == end) return true;
    }
    return false;
}

bool xz_ends_at(ByteView data, size_t end) {
    // The end must lie at least 14 bytes in, so the two compared bytes never start before the
    // data.
    return has_xz_magic(data) && end >= kXzFooterMagic.size() + 12 &&
           std::equal(kXzFooterMagic.begin(), kXzFooterMagic.end(),
                      data.begin() + static_cast<std::ptrdiff_t>(end - kXzFooterMagic.size()));
}

}  // namespace

HashFileMatch recognise_hash_file(ByteView data, std::string_view name) {
    // At least one data byte must precede the digest, so a file of exactly 32 bytes or fewer is
    // never a hash file.
    if (data.size() <= kHashFileDigestLen) return HashFileMatch::none;
    const size_t at = data.size() - kHashFileDigestLen;
    const Bytes digest = sha256_of(data.first(at));
    if (std::equal(digest.begin(), digest.end(), data.begin() + static_cast<std::ptrdiff_t>(at)))
        return HashFileMatch::digest;
    // This is reached only when the digest did not match.
    if (image_ends_at(data, at) || xz_ends_at(data, at)) return HashFileMatch::data_end;
    if (name.ends_with(".hash")) return HashFileMatch::name;
    return HashFileMatch::none;
}

}  // namespace qm
