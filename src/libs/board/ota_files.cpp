#include "libs/board/ota_files.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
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

// Ends a stream whose run has failed: thrown between two pieces of its input.
struct StreamStopped {};

}  // namespace

// The xz stream of one image on its own thread. The thread touches nothing
// but the image (read only) and its own members; its failure is kept and told
// by write() in its turn.
struct OtaFiles::Stream {
    std::string path;
    std::shared_ptr<const Bytes> image;
    std::atomic<bool> stop{false};
    Bytes xz;
    std::optional<std::string> error;  // an encoder failure
    std::exception_ptr failure;        // anything else (no memory, say)
    std::thread thread;

    Stream(std::string p, std::shared_ptr<const Bytes> i) : path(std::move(p)), image(std::move(i)) {
        thread = std::thread([this] {
            try {
                xz = xz_compress(*image, [this](uint64_t, uint64_t) {
                    if (stop.load(std::memory_order_relaxed)) throw StreamStopped{};
                });
            } catch (const StreamStopped&) {
            } catch (const Error& e) {
                error = e.message();
            } catch (...) {
                failure = std::current_exception();
            }
        });
    }
    void finish() {
        if (thread.joinable()) thread.join();
    }
    ~Stream() {
        stop = true;
        finish();
    }
};

OtaFiles::OtaFiles() = default;
OtaFiles::~OtaFiles() = default;

void OtaFiles::begin(const std::string& path, std::shared_ptr<const Bytes> image) {
    stream_.reset();
    stream_ = std::make_unique<Stream>(path, std::move(image));
}

void OtaFiles::forget(const std::string& path) {
    if (stream_ && stream_->path == path) stream_.reset();
}

void OtaFiles::write(const std::string& path) {
    if (!stream_ || stream_->path != path) {
        stream_.reset();
        Bytes image;
        std::string error;
        if (!try_read_file(path, image, error)) ota_failed(path + ": " + error);
        if (image.size() > std::numeric_limits<uint32_t>::max())
            ota_failed(path + ": image of " + std::to_string(image.size()) +
                       " bytes does not fit the 32-bit length field of the OTA header");
        begin(path, std::make_shared<const Bytes>(std::move(image)));
    }
    const Bytes& image = *stream_->image;
    if (image.size() > std::numeric_limits<uint32_t>::max())
        ota_failed(path + ": image of " + std::to_string(image.size()) +
                   " bytes does not fit the 32-bit length field of the OTA header");

    // While the xz stream runs, the raw package and the hash file (one
    // SHA-256 of the image serves both) are written here from views of the
    // one copy of the image.
    const OtaFileNames names = ota_file_names(path);
    log::info("Create ota file: {}", names.bin_ota);
    const Bytes image_sha256 = img_create_sha256_data(image);
    const Bytes raw_header = ota_header(image.size(), image_sha256, false);
    const ByteView package[] = {raw_header, image};
    write_ota_output(names.bin_ota, package);
    log::info("Create hash file: {}", names.bin_hash);
    const ByteView hash_file[] = {image, image_sha256};
    write_ota_output(names.bin_hash, hash_file);

    stream_->finish();
    if (stream_->failure) std::rethrow_exception(stream_->failure);
    log::info("Create xz file: {}", names.xz);
    if (stream_->error) ota_failed(names.xz + ": " + *stream_->error);
    const Bytes xz = std::move(stream_->xz);
    stream_.reset();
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

void write_ota_files(const std::string& path) {
    OtaFiles ota;
    ota.write(path);
}

}  // namespace qm
