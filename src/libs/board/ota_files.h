#pragma once
// The OTA package, xz copy and hash files of the application image (their
// format: formats/ota_package.h).
#include <memory>
#include <optional>
#include <string>

#include "libs/core/bytes.h"
#include "libs/core/context.h"
#include "libs/core/file_io.h"
#include "libs/formats/ota_package.h"

namespace qm {

// Writes the five files of the image at `path`, each named through `ctx` as it
// is made; any failure says the reason and ends with the Error "[Error] Create
// ota file failed". `xz_progress` is passed to the xz compression.
void write_ota_files(Context& ctx, const std::string& path, const XzProgress& xz_progress = {});

// What OtaFiles::write made the files of: the image, and the length of the
// ".xz" file, each with the mark of its file (libs/core/file_io.h) when
// write() read or wrote it; the image's mark is left unset when it came from
// begin(), whose caller knows where it wrote it.
struct OtaWritten {
    std::shared_ptr<const Bytes> image;
    std::optional<OutputMark> image_mark;
    uint64_t xz_size = 0;
    OutputMark xz_mark;
};

// The same files, with their xz stream (the one long step of a run) started
// as soon as the image's final bytes are known: the stream runs on a thread
// of its own while the run goes on (writing the image, processing the other
// images, hashing and writing the raw package), and write() waits for it.
// The files, the log lines and their order are those of write_ota_files().
class OtaFiles {
public:
    // `xz_progress` is passed to the xz compression (it is called from the
    // stream's thread).
    explicit OtaFiles(XzProgress xz_progress = {});
    // A stream still running (the run failed before write()) is stopped and
    // waited for; it wrote nothing.
    ~OtaFiles();
    OtaFiles(const OtaFiles&) = delete;
    OtaFiles& operator=(const OtaFiles&) = delete;

    // `image` is what this run leaves at `path`; the xz stream starts on it.
    void begin(const std::string& path, std::shared_ptr<const Bytes> image);
    // `path` is written again in this run: what begin() was given is dropped.
    void forget(const std::string& path);
    // Writes the five files of `path`, from what begin() was given when it
    // named that path, else from the file as this run leaves it.
    OtaWritten write(Context& ctx, const std::string& path);

private:
    struct Stream;
    XzProgress xz_progress_;
    std::unique_ptr<Stream> stream_;
};

}  // namespace qm
