// The whole-flash check (--checkpartition) of each chip: boot2 header, both
// partition table copies, every entry and its image. The first byte picks
// the chip; the rest is the whole-flash image.
#include "fuzz/fuzz_support.h"
#include "libs/board/flash_image_check.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    qmfuzz::NullLog quiet;
    const auto all = qm::chips();
    const qm::Chip& chip = all[data[0] % all.size()];
    const auto flash = qmfuzz::write_input("flash.bin", data + 1, size - 1);
    try {
        qm::OutputBatch outputs;  // never committed: the dumped files are dropped
        qm::FlashImageChecker checker(chip);
        checker.set_outputs(&outputs);
        checker.dump_partition(flash.string());
    } catch (const qm::Error&) {
    }
    return 0;
}
