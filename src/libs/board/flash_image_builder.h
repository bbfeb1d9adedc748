#pragma once
// Assembling the whole-flash image that production programs: every part at
// its flash address, the gaps 0xFF (the erased state of flash). Every
// placement is checked before a byte is written: a part larger than its
// partition (a partition of size 0 holds nothing), two parts that overlap, a
// part beyond the flash size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/bytes.h"

namespace qm {

struct FlashPart {
    std::string name;     // "boot2", "partition table", or the partition's name
    uint64_t address = 0;
    // Room the part may take at its address (a partition's size0, which may
    // be 0); absent: up to the flash size.
    std::optional<uint64_t> limit;
    Bytes data;
    std::string source;   // the file it came from, for messages and the listing
};

struct PlacedPart {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
    std::optional<uint64_t> limit;
    std::string source;
};

struct AssembledFlash {
    Bytes image;
    std::vector<PlacedPart> placed;  // in address order
};

// What a board run leaves for the whole-flash image: where it left each
// image (the processed file), and the images of its work list it did not
// process, with why. An image left unprocessed does not boot.
struct BoardRunImages {
    std::optional<std::string> application;  // the first image
    std::optional<std::string> boot2;        // the boot2 copy
    std::optional<std::string> mfg;          // the mfg copy
    struct Unprocessed {
        std::string path;
        std::string why;
    };
    std::vector<Unprocessed> unprocessed;
};

// `flash_size` absent: the image ends with the last placed byte. Problems are
// an Error naming the part(s) and the amounts; nothing is built then.
AssembledFlash assemble_flash_image(std::vector<FlashPart> parts, std::optional<uint64_t> flash_size);

}  // namespace qm
