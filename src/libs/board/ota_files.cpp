#include "libs/board/ota_files.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/context.h"
#include "libs/core/run_record.h"
#include "libs/core/sha256_stream.h"
#include "libs/formats/ota_package.h"

namespace qm {

namespace {

// A failure while making the OTA files: the reason, then the red line.
[[noreturn]] void ota_failed(Context& ctx, const std::string& reason) {
    ctx.info("{}", reason);
    fail_error_line("Create ota file failed");
}

void write_ota_output(Context& ctx, const std::string& path, std::span<const ByteView> parts) {
    try {
        write_file_atomic(ctx.outputs(), path, parts);
    } catch (const OutputCollision&) {
        throw;  // a file of the run would be replaced: told as it is
    } catch (const Error& e) {
        ota_failed(ctx, e.message());
    }
}

// An output whose temporary file is made at once and filled in steps; an
// error of either is kept and told when the file is closed, in its turn.
struct SideOutput {
    std::optional<OutputFile> file;
    std::optional<std::string> error;
    std::exception_ptr collision;  // an OutputCollision, told as it is

    SideOutput(OutputBatch* outputs, const std::string& path) {
        try {
            file.emplace(outputs, path);
        } catch (const OutputCollision&) {
            collision = std::current_exception();
        } catch (const Error& e) {
            error = e.message();
        }
    }
    void write(ByteView data) {
        const ByteView parts[] = {data};
        if (file) file->write(parts);
    }
    void write_at(uint64_t offset, ByteView data) {
        if (file) file->write_at(offset, data);
    }
    void close(Context& ctx) {
        if (collision) std::rethrow_exception(collision);
        if (error) ota_failed(ctx, *error);
        try {
            file->close();
        } catch (const Error& e) {
            ota_failed(ctx, e.message());
        }
    }
};

// Ends a stream whose run has failed: thrown between two pieces of its work.
struct StreamStopped {};

}  // namespace

// The xz stream of one image, made on its own thread and handed over in
// pieces as it comes. The thread touches nothing but the image (read only)
// and the queue; its failure is kept and told by write() in its turn.
struct OtaFiles::Stream {
    std::string path;
    std::shared_ptr<const Bytes> image;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable made;
    std::deque<Bytes> pieces;  // made, not yet written
    std::vector<Bytes> spare;  // written, for the next pieces
    bool done = false;
    std::optional<std::string> error;  // an encoder failure
    std::exception_ptr failure;        // anything else (no memory, say)
    std::thread thread;

    XzProgress progress;  // the caller's, called from this thread

    Stream(std::string p, std::shared_ptr<const Bytes> i, XzProgress shown)
        : path(std::move(p)), image(std::move(i)), progress(std::move(shown)) {
        thread = std::thread([this] {
            try {
                xz_compress_stream(
                    *image, [this](ByteView piece) { put(piece); },
                    [this](uint64_t done_bytes, uint64_t total) {
                        if (stop.load(std::memory_order_relaxed)) throw StreamStopped{};
                        if (progress) progress(done_bytes, total);
                    });
            } catch (const StreamStopped&) {
            } catch (const Error& e) {
                error = e.message();
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            made.notify_one();
        });
    }
    ~Stream() {
        stop = true;
        finish();
    }

    void put(ByteView piece) {
        if (stop.load(std::memory_order_relaxed)) throw StreamStopped{};
        Bytes copy;
        {
            std::lock_guard lock(mutex);
            if (!spare.empty()) {
                copy = std::move(spare.back());
                spare.pop_back();
            }
        }
        copy.assign(piece.begin(), piece.end());
        {
            std::lock_guard lock(mutex);
            pieces.push_back(std::move(copy));
        }
        made.notify_one();
    }
    // The next piece of the stream, or nothing once it has ended.
    std::optional<Bytes> next() {
        std::unique_lock lock(mutex);
        made.wait(lock, [this] { return !pieces.empty() || done; });
        if (pieces.empty()) return std::nullopt;
        Bytes piece = std::move(pieces.front());
        pieces.pop_front();
        return piece;
    }
    void give_back(Bytes piece) {
        std::lock_guard lock(mutex);
        spare.push_back(std::move(piece));
    }
    void finish() {
        if (thread.joinable()) thread.join();
    }
};

OtaFiles::OtaFiles(XzProgress xz_progress) : xz_progress_(std::move(xz_progress)) {}
OtaFiles::~OtaFiles() = default;

void OtaFiles::begin(const std::string& path, std::shared_ptr<const Bytes> image) {
    stream_.reset();
    stream_ = std::make_unique<Stream>(path, std::move(image), xz_progress_);
}

void OtaFiles::forget(const std::string& path) {
    if (stream_ && stream_->path == path) stream_.reset();
}

OtaWritten OtaFiles::write(Context& ctx, const std::string& path) {
    RunStep step(ctx.recorder(), "OTA files of " + path);
    OtaWritten written;
    if (!stream_ || stream_->path != path) {
        stream_.reset();
        Bytes image;
        std::string error;
        written.image_mark = output_mark(ctx.outputs(), path);
        if (!try_read_file(ctx.outputs(), path, image, error)) ota_failed(ctx, path + ": " + error);
        begin(path, std::make_shared<const Bytes>(std::move(image)));
    }
    written.image = stream_->image;
    const Bytes& image = *stream_->image;
    if (image.size() > std::numeric_limits<uint32_t>::max())
        ota_failed(ctx, path + ": image of " + std::to_string(image.size()) +
                   " bytes does not fit the 32-bit length field of the OTA header");

    // While the xz stream runs, the raw package and the hash file (one
    // SHA-256 of the image serves both) are written here from views of the
    // one copy of the image.
    const OtaFileNames names = ota_file_names(path);
    ctx.info("Create ota file: {}", names.bin_ota);
    const Bytes image_sha256 = sha256_of(image);
    const Bytes raw_header = ota_header(image.size(), image_sha256, false);
    const ByteView package[] = {raw_header, image};
    write_ota_output(ctx, names.bin_ota, package);
    ctx.info("Create hash file: {}", names.bin_hash);
    const ByteView hash_file[] = {image, image_sha256};
    write_ota_output(ctx, names.bin_hash, hash_file);

    // The three xz files fill as the stream comes; each is told, with its
    // error if any, in its turn once the stream has ended.
    SideOutput xz_file(ctx.outputs(), names.xz);
    SideOutput xz_hash(ctx.outputs(), names.xz_hash);
    SideOutput xz_ota(ctx.outputs(), names.xz_ota);
    const Bytes blank_header(kOtaHeaderLen, 0);
    xz_ota.write(blank_header);
    Sha256Stream xz_digest;
    uint64_t xz_len = 0;
    while (std::optional<Bytes> piece = stream_->next()) {
        xz_file.write(*piece);
        xz_hash.write(*piece);
        xz_ota.write(*piece);
        xz_digest.update(*piece);
        xz_len += piece->size();
        stream_->give_back(std::move(*piece));
    }
    stream_->finish();
    if (stream_->failure) std::rethrow_exception(stream_->failure);
    ctx.info("Create xz file: {}", names.xz);
    if (stream_->error) ota_failed(ctx, names.xz + ": " + *stream_->error);
    stream_.reset();
    xz_file.close(ctx);
    written.xz_size = xz_len;
    written.xz_mark = output_mark(ctx.outputs(), names.xz);
    if (xz_len > std::numeric_limits<uint32_t>::max()) ota_failed(ctx, names.xz + ": xz file too large for the OTA header");

    const Bytes xz_sha256 = xz_digest.finish();
    ctx.info("Create xz hash file: {}", names.xz_hash);
    xz_hash.write(xz_sha256);
    xz_hash.close(ctx);

    ctx.info("Create xz ota file: {}", names.xz_ota);
    xz_ota.write_at(0, ota_header(xz_len, xz_sha256, true));
    xz_ota.close(ctx);
    return written;
}

void write_ota_files(Context& ctx, const std::string& path, const XzProgress& xz_progress) {
    OtaFiles ota(xz_progress);
    ota.write(ctx, path);
}

}  // namespace qm
