// The changeconf reader (TOML): replacement table and security key and IV.
#include "fuzz/fuzz_support.h"
#include "libs/core/config.h"
#include "libs/core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmfuzz::NullLog quiet;
    const auto path = qmfuzz::write_input("changeconf.toml", data, size);
    try {
        qm::parse_config_file(path);
    } catch (const qm::Error&) {
    }
    return 0;
}
