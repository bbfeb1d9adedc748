// The TOML partition description: loading it, building the binary table and
// the size checks against a small image and its .xz file.
#include "fuzz/fuzz_support.h"
#include "libs/board/partition_table_builder.h"
#include "libs/formats/ota_package.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmfuzz::NullLog quiet;
    const auto toml = qmfuzz::write_input("partition_cfg.toml", data, size);
    static const uint8_t image[64] = {};
    const auto app = qmfuzz::write_input("app.bin", image, sizeof image);
    qmfuzz::write_input("app.xz", image, 16);
    try {
        qm::OutputBatch outputs;  // never committed: nothing stays
        qm::PartitionTableBuilder builder(toml.string());
        qm::LogContext ctx(quiet);
        const qm::CheckedFile image = qm::read_checked_file(&outputs, app.string());
        builder.check_file_fits(&outputs, "mfg", image);
        builder.check_firmware_fits(&outputs, image, qm::read_checked_file(&outputs, qm::ota_file_names(app.string()).xz));
        builder.build_table(ctx);
    } catch (const qm::Error&) {
    }
    return 0;
}
