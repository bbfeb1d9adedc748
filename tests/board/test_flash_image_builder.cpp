// The whole-flash image: each part at its address, 0xFF between, and every
// placement checked before anything is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/board/flash_image_builder.h"
#include "support/run_step.h"

using qm::Bytes;
using qm::FlashPart;

namespace {

// Payload of n copies of v, so each part's bytes can be told apart in the image.
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

}  // namespace

TEST(FlashImageBuilder, PlacesEachPartAndFillsTheGapsWithErasedBytes) {
    // The parts are given out of address order. Each row holds name, address, partition size, data
    // and source file name.
    std::vector<FlashPart> parts = {
        {"media", 0x3000, 0x1000, filled(0x10, 0x33), "m.bin"},
        {"boot2", 0, 0x2000, filled(0x100, 0x11), "b.bin"},
        {"table", 0x2000, 0x1000, filled(0x20, 0x22), "partition.bin"},
    };
    qm::AssembledFlash f = qm::assemble_flash_image(parts, std::nullopt);
    // 0x3010 is media's address 0x3000 plus its 0x10 bytes. Media's partition size of 0x1000 does
    // not extend the image.
    ASSERT_EQ(f.image.size(), 0x3010u);  // ends with the last placed byte
    for (size_t i = 0; i < f.image.size(); ++i) {
        uint8_t want = 0xFF;
        if (i < 0x100) want = 0x11;
        else if (i >= 0x2000 && i < 0x2020) want = 0x22;
        else if (i >= 0x3000) want = 0x33;
        ASSERT_EQ(f.image[i], want) << "at " << i;
    }
    ASSERT_EQ(f.placed.size(), 3u);
    EXPECT_EQ(f.placed[0].name, "boot2");  // listed in address order
    EXPECT_EQ(f.placed[2].address, 0x3000u);

    // A flash size given: erased up to it.
    qm::AssembledFlash sized = qm::assemble_flash_image(parts, 0x4000);
    ASSERT_EQ(sized.image.size(), 0x4000u);
    EXPECT_EQ(sized.image.back(), 0xFF);
}

// Each case holds one bad placement; the run must end with status 1 and a log holding the message.
TEST(FlashImageBuilder, EveryPlacementIsCheckedFirst) {
    struct Case {
        std::string name;
        std::vector<FlashPart> parts;
        std::optional<uint64_t> flash_size;
        std::string message;
    };
    // Ranges are shown as start..end with the end exclusive: 0x1000 + 0x200 gives 0x1200, and the
    // shared part is 0x1100..0x1110. A partition size of 0 admits no bytes, unlike a part with no
    // size at all.
    const std::vector<Case> cases = {
        {"larger than its partition", {{"FW", 0x1000, 0x100, filled(0x101, 1), "app.bin"}}, std::nullopt,
         "[Error] FW (app.bin, 0x101 bytes) is larger than its partition of 0x100 bytes at 0x1000"},
        {"overlap",
         {{"FW", 0x1000, std::nullopt, filled(0x200, 1), "a"}, {"media", 0x1100, std::nullopt, filled(0x10, 2), "b"}},
         std::nullopt,
         "[Error] FW (0x1000..0x1200) and media (0x1100..0x1110) overlap at 0x1100..0x1110"},
        {"beyond the flash size", {{"PSM", 0x3ff0, std::nullopt, filled(0x20, 1), "p"}}, 0x4000,
         "[Error] PSM (p) at 0x3ff0..0x4010 reaches beyond the flash size 0x4000"},
        {"a partition of size 0 holds nothing", {{"cfg", 0x2000, 0, filled(1, 1), "c.bin"}}, std::nullopt,
         "[Error] cfg (c.bin, 0x1 bytes) is larger than its partition of 0x0 bytes at 0x2000"},
        {"absurd address", {{"PSM", 0xFFFF0000, std::nullopt, filled(0x20, 1), "p"}}, std::nullopt,
         "more than the 0x10000000 of the largest flash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = qmtest::run_step([&] { qm::assemble_flash_image(c.parts, c.flash_size); });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    }
}
