#include "libs/board/ota_files.h"

#include <cstdint>
#include <limits>

#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "libs/formats/ota_package.h"

namespace qm {

namespace {

// A failure while making the OTA files: the reason, then the red line.
[[noreturn]] void ota_failed(const std::string& reason) {
    log::info("{}", reason);
    fail_error_line("Create ota file failed");
}

void write_ota_output(const std::string& path, ByteView data) {
    try {
        write_file_atomic(path, data);
    } catch (const Error& e) {
        ota_failed(e.message());
    }
}

Bytes with_digest(ByteView data) {
    Bytes out(data.begin(), data.end());
    append(out, img_create_sha256_data(data));
    return out;
}

Bytes ota_package(ByteView payload, bool is_xz) {
    Bytes out = ota_header(payload, is_xz);
    append(out, payload);
    return out;
}

}  // namespace

void write_ota_files(const std::string& path, const XzProgress& xz_progress) {
    RunStep step("OTA files of " + path);
    Bytes image;
    std::string error;
    if (!try_read_file(path, image, error)) ota_failed(path + ": " + error);
    if (image.size() > std::numeric_limits<uint32_t>::max())
        ota_failed(path + ": image of " + std::to_string(image.size()) +
                   " bytes does not fit the 32-bit length field of the OTA header");

    const OtaFileNames names = ota_file_names(path);

    log::info("Create ota file: {}", names.bin_ota);
    write_ota_output(names.bin_ota, ota_package(image, false));

    log::info("Create hash file: {}", names.bin_hash);
    write_ota_output(names.bin_hash, with_digest(image));

    log::info("Create xz file: {}", names.xz);
    Bytes xz;
    try {
        xz = xz_compress(image, xz_progress);
    } catch (const Error& e) {
        ota_failed(names.xz + ": " + e.message());
    }
    write_ota_output(names.xz, xz);
    if (xz.size() > std::numeric_limits<uint32_t>::max())
        ota_failed(names.xz + ": xz file too large for the OTA header");

    log::info("Create xz hash file: {}", names.xz_hash);
    write_ota_output(names.xz_hash, with_digest(xz));

    log::info("Create xz ota file: {}", names.xz_ota);
    write_ota_output(names.xz_ota, ota_package(xz, true));
}

}  // namespace qm
