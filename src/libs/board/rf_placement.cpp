// Placing the RF parameter blob into the RF parameter area of an image: the
// area starts with the magic "KVRFPARA" 1024 bytes after the header region
// (two boot headers, one, or none) and the blob goes right behind the magic.
#include <algorithm>
#include <array>
#include <string_view>

#include "libs/board/rf_placement.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/formats/boot_header.h"
#include "libs/formats/rf_blob.h"

namespace qm {

namespace {

constexpr std::string_view kMagic = "KVRFPARA";

struct ImageForm {
    size_t magic_at;
    int headers;  // boot headers in front: 2, 1 or 0
    std::string_view log_line;
};

// Tested in this order; the first that matches is used.
constexpr std::array<ImageForm, 3> kForms{{
    {0x2400, 2, "8K header found, append dts file"},
    {0x1400, 1, "4K header found, append dts file"},
    {0x0400, 0, "Raw image found, append dts file"},
}};

bool holds(ByteView image, size_t at, std::string_view text) {
    return image.size() >= at + text.size() && std::equal(text.begin(), text.end(), image.begin() + at);
}

bool matches(ByteView image, const ImageForm& form) {
    // Only a first header "QXNP" qualifies an image for the header forms.
    if (form.headers >= 1 && !holds(image, 0, kBootMagicQxnp)) return false;
    if (form.headers == 2 && !holds(image, 4096, kBootMagicQxap) && !holds(image, 4096, kBootMagicQxnp)) return false;
    return holds(image, form.magic_at, kMagic);
}

[[noreturn]] void end_placement(const std::string& problem) {
    log::info("{}", problem);
    fail_error_line("Append dts file failed");
}

}  // namespace

bool place_rf_blob(const std::string& bin, ByteView blob) {
    Bytes image;
    std::string why;
    if (!try_read_file(bin, image, why)) end_placement(bin + ": cannot read: " + why);
    for (const ImageForm& form : kForms) {
        if (!matches(image, form)) continue;
        log::info("{}", form.log_line);
        size_t at = form.magic_at + kMagic.size();
        // The area's size is not known here; a blob past the end grows the image.
        if (image.size() < at + blob.size()) image.resize(at + blob.size());
        put_bytes(image, at, blob, bin);
        try {
            write_file_atomic(bin, image);
        } catch (const Error& e) {
            end_placement(e.message());
        }
        return true;
    }
    log::info("KVRFPARA magic not found, skip append dts file");
    return false;
}

void place_rf_params(const std::string& dts_file, const std::string& image_file) {
    log::info("Create dts for {}", image_file);
    log::info("Create dts using {}", dts_file);
    Bytes blob;
    try {
        blob = encode_rf_blob(dts_file);
    } catch (const std::exception& e) {  // a DtsError, or anything else that stops the encoding
        log::info("{}", e.what());
        fail_error_line("Create failed");
    }
    place_rf_blob(image_file, blob);
}

}  // namespace qm
