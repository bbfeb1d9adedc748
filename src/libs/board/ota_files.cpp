#include "libs/board/ota_files.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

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

void write_ota_output(const std::string& path, std::span<const ByteView> parts) {
    try {
        write_file_atomic(path, parts);
    } catch (const Error& e) {
        ota_failed(e.message());
    }
}

// An output whose temporary file is made here and whose bytes are written on
// the side thread; an error of either step is kept and told in its turn.
struct SideOutput {
    std::optional<OutputFile> file;
    std::optional<std::string> error;

    explicit SideOutput(const std::string& path) {
        try {
            file.emplace(path);
        } catch (const Error& e) {
            error = e.message();
        }
    }
    void write(std::span<const ByteView> parts) {
        if (file) file->write(parts);
    }
    // On the thread of the batch, after the side thread has ended.
    void close() {
        if (error) ota_failed(*error);
        try {
            file->close();
        } catch (const Error& e) {
            ota_failed(e.message());
        }
    }
};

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

    // The single-threaded xz stream is what takes time; the raw package and
    // hash file (one SHA-256 of the image serves both) are hashed and written
    // beside it on a second thread, from views of the one copy of the image.
    // The log tells the steps in their order once both are done.
    log::info("Create ota file: {}", names.bin_ota);
    SideOutput bin_ota(names.bin_ota);
    SideOutput bin_hash(names.bin_hash);
    Bytes image_sha256;
    Bytes raw_header;
    std::exception_ptr side_failure;
    std::thread side([&] {
        try {
            image_sha256 = img_create_sha256_data(image);
            raw_header = ota_header(image.size(), image_sha256, false);
            const ByteView package[] = {raw_header, image};
            bin_ota.write(package);
            const ByteView hash_file[] = {image, image_sha256};
            bin_hash.write(hash_file);
        } catch (...) {
            side_failure = std::current_exception();
        }
    });
    Bytes xz;
    std::optional<std::string> xz_error;
    try {
        xz = xz_compress(image, xz_progress);
    } catch (const Error& e) {
        xz_error = e.message();
    } catch (...) {
        side.join();
        throw;
    }
    side.join();
    if (side_failure) std::rethrow_exception(side_failure);

    bin_ota.close();
    log::info("Create hash file: {}", names.bin_hash);
    bin_hash.close();

    log::info("Create xz file: {}", names.xz);
    if (xz_error) ota_failed(names.xz + ": " + *xz_error);
    const ByteView xz_file[] = {xz};
    write_ota_output(names.xz, xz_file);
    if (xz.size() > std::numeric_limits<uint32_t>::max())
        ota_failed(names.xz + ": xz file too large for the OTA header");

    const Bytes xz_sha256 = img_create_sha256_data(xz);
    log::info("Create xz hash file: {}", names.xz_hash);
    const ByteView xz_hash_file[] = {xz, xz_sha256};
    write_ota_output(names.xz_hash, xz_hash_file);

    log::info("Create xz ota file: {}", names.xz_ota);
    const Bytes xz_header = ota_header(xz.size(), xz_sha256, true);
    const ByteView xz_package[] = {xz_header, xz};
    write_ota_output(names.xz_ota, xz_package);
}

}  // namespace qm
