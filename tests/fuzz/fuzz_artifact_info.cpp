// The --info reader: any bytes, recognised and described for a chip of each
// family and for none. May report failed checks, never crash or read out of bounds.
#include "fuzz/fuzz_support.h"
#include "libs/board/artifact_info.h"
#include "libs/core/ciphers.h"
#include "libs/core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qmfuzz::NullLog quiet;
    qm::InfoOptions options;
    options.protection.key = qm::Bytes(16, 0x11);
    options.protection.iv = qm::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
    options.pincode = "12345678";
    for (const char* chip : {"qm310", "qm520", "qm530", ""}) {
        options.chip = *chip ? &qm::chip_named(chip) : nullptr;
        options.show_secrets = *chip == 'q' && chip[4] == '0';
        const qm::ArtifactInfo info = qm::describe_artifact(qmfuzz::view(data, size), "input", options);
        if (info.size != size) __builtin_trap();
        (void)info.failures();
    }
    return 0;
}
