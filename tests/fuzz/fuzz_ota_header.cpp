// The OTA package header reader.
#include "fuzz/fuzz_support.h"
#include "libs/formats/ota_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto header = qm::read_ota_header(qmfuzz::view(data, size));
    if (header && header->payload_digest.size() != 32) __builtin_trap();
    return 0;
}
