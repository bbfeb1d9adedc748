// Boot header field operations, one implementation for every chip, driven by
// the chip's header geometry.
#include "libs/core/errors.h"
#include "libs/core/log.h"
#include "libs/chips/image_module.h"

namespace qm {

namespace {

constexpr uint8_t kHashIgnoreBit = 0x02;
// qm510 with a 48-byte hash: the header is 16 bytes longer.
constexpr size_t kHeaderGrowth = 16;

// CRC of image[start..end) stored at end..end+4; returns the stored bytes.
Bytes refresh_crc(Bytes& image, size_t start, size_t end, std::string_view what) {
    Bytes crc = get_crc32_bytearray(get_bytes(image, start, end - start, what));
    put_bytes(image, end, crc, what);
    return crc;
}

}  // namespace

void firmware_post_proc_update_flash_crc(const ChipImageModule&, Bytes& image) {
    printf("Flash config crc: ", hexb(refresh_crc(image, kFlashCfgStart, kFlashCfgCrcAt, "flash configuration")));
}

void firmware_post_proc_update_clock_crc(const ChipImageModule& m, Bytes& image) {
    printf("Clock config crc: ",
           hexb(refresh_crc(image, kClockCfgStart, m.header.clock_cfg_end, "clock configuration")));
}

void firmware_post_proc_update_bootheader_crc(const ChipImageModule& m, Bytes& image, bool enlarged) {
    size_t end = m.header.header_len - 4 + (enlarged ? kHeaderGrowth : 0);
    printf("Bootheader config crc: ", hexb(refresh_crc(image, 0, end, "boot header")));
}

int firmware_post_proc_get_hash_ignore(const ChipImageModule& m, ByteView image) {
    return (get_bytes(image, m.header.hash_cfg_at, 1, "boot header")[0] & kHashIgnoreBit) ? 1 : 0;
}

void firmware_post_proc_enable_hash_cfg(const ChipImageModule& m, Bytes& image) {
    if (m.header.hash_cfg_at >= image.size()) fail("boot header: hash configuration byte lies outside the image");
    image[m.header.hash_cfg_at] &= static_cast<uint8_t>(~kHashIgnoreBit);
}

uint32_t firmware_post_proc_get_image_offset(const ChipImageModule& m, ByteView image) {
    return read_u32_le(image, m.header.image_offset_at, "boot header image offset");
}

}  // namespace qm
