#pragma once
// Assembling the whole-flash image that production programs: every part at
// its flash address, the gaps 0xFF (the erased state of flash). Every
// placement is checked before a byte is written: a part larger than its
// partition, two parts that overlap, a part beyond the flash size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/bytes.h"

namespace qm {

struct FlashPart {
    std::string name;     // "boot2", "partition table", or the partition's name
    uint64_t address = 0;
    uint64_t limit = 0;   // room the part may take at its address; 0: up to the flash size
    Bytes data;
    std::string source;   // the file it came from, for messages and the listing
};

struct PlacedPart {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
    uint64_t limit = 0;
    std::string source;
};

struct AssembledFlash {
    Bytes image;
    std::vector<PlacedPart> placed;  // in address order
};

// `flash_size` absent: the image ends with the last placed byte. Problems are
// an Error naming the part(s) and the amounts; nothing is built then.
AssembledFlash assemble_flash_image(std::vector<FlashPart> parts, std::optional<uint64_t> flash_size);

}  // namespace qm
