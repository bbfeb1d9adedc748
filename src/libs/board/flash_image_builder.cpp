/*
 * Builds the whole-flash image from a list of parts. check_parts first tests each part against its
 * own limit and the flash size, then tests every pair for overlap, and it does all of this before
 * any buffer is made. The parts are then sorted by address. The image is sized to the flash size,
 * or to the furthest part end when none is given, and filled with the erased byte. Each part is
 * copied in at its address, so the placed list comes out in address order.
 */
#include "libs/board/flash_image_builder.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/core/error.h"

namespace qm {

namespace {

constexpr uint8_t kErased = 0xFF;
// An image larger than any flash these chips address is a mistake in an address.
constexpr uint64_t kLargestFlash = 256ull << 20;

// Each problem ends the call through fail_error_line, so the first one found is the only one
// reported. The per-part limit and flash-size tests run before the pairwise overlap test.
void check_parts(const std::vector<FlashPart>& parts, std::optional<uint64_t> flash_size) {
    for (const FlashPart& p : parts) {
        if (p.limit && p.data.size() > *p.limit)
            fail_error_line(fmt::format("{} ({}, {:#x} bytes) is larger than its partition of {:#x} bytes at {:#x}",
                                        p.name, p.source, p.data.size(), *p.limit, p.address));
        if (flash_size && p.address + p.data.size() > *flash_size)
            fail_error_line(fmt::format("{} ({}) at {:#x}..{:#x} reaches beyond the flash size {:#x}", p.name,
                                        p.source, p.address, p.address + p.data.size(), *flash_size));
    }
    for (size_t a = 0; a < parts.size(); ++a)
        for (size_t b = a + 1; b < parts.size(); ++b) {
            const FlashPart& x = parts[a];
            const FlashPart& y = parts[b];
            // Two half-open ranges overlap when the later start comes before the earlier end. For
            // example, 0x1000..0x3000 and 0x2000..0x4000 give from 0x2000 and to 0x3000. Parts
            // that only touch (from == to) pass.
            const uint64_t from = std::max(x.address, y.address);
            const uint64_t to = std::min(x.address + x.data.size(), y.address + y.data.size());
            if (from < to)
                fail_error_line(fmt::format("{} ({:#x}..{:#x}) and {} ({:#x}..{:#x}) overlap at {:#x}..{:#x}", x.name,
                                            x.address, x.address + x.data.size(), y.name, y.address,
                                            y.address + y.data.size(), from, to));
        }
}

}  // namespace

AssembledFlash assemble_flash_image(std::vector<FlashPart> parts, std::optional<uint64_t> flash_size) {
    check_parts(parts, flash_size);
    std::sort(parts.begin(), parts.end(), [](const FlashPart& a, const FlashPart& b) { return a.address < b.address; });
    uint64_t end = 0;
    for (const FlashPart& p : parts) end = std::max<uint64_t>(end, p.address + p.data.size());
    // Refused before the assign below, so a wrong address or flash size never sizes a buffer past
    // 256 MiB (0x10000000 bytes).
    if (flash_size.value_or(end) > kLargestFlash)
        fail_error_line(fmt::format("the whole-flash image would be {:#x} bytes, more than the {:#x} of the largest "
                                    "flash; check the partition addresses and the flash size",
                                    flash_size.value_or(end), kLargestFlash));
    AssembledFlash out;
    out.image.assign(static_cast<size_t>(flash_size.value_or(end)), kErased);
    for (const FlashPart& p : parts) {
        // The image is at least as long as every part end: its size is either the largest end
        // computed above, or the flash size that check_parts held every part within.
        std::copy(p.data.begin(), p.data.end(), out.image.begin() + static_cast<std::ptrdiff_t>(p.address));
        out.placed.push_back({p.name, p.address, p.data.size(), p.limit, p.source});
    }
    return out;
}

}  // namespace qm
