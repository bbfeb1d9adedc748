// The efuse data file reader: plain and protected forms, with and without
// the pincode layer (byte 0 chooses whether a pincode is at hand).
#include "fuzz/fuzz_support.h"
#include "libs/core/config.h"
#include "libs/core/error.h"
#include "libs/formats/efuse_data_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    qmfuzz::NullLog quiet;
    static const qm::Config defaults = qm::default_config();
    const qm::EfuseProtection protection{defaults.security_key, defaults.security_iv, {}};
    qm::PincodeSource pincode;
    if (data[0] & 1) pincode = [] { return std::string("12345678"); };
    try {
        qm::LogContext ctx(quiet);
        qm::read_efuse_data_file(ctx, qmfuzz::view(data + 1, size - 1), "efusedata.bin", protection, pincode);
    } catch (const qm::Error&) {
    }
    return 0;
}
