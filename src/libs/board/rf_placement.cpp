/*
 * Finds the RF area of an image and writes the encoded devicetree blob right behind its magic; for
 * image files it first reads the bytes and afterwards rewrites the file, both through the run's
 * outputs. RfParams encodes its source on the first placement only and keeps the blob and the
 * encoder's warnings. Each later placement logs those warnings again, so every image's log reads
 * as if it had been encoded for that image. A read, write or encoding failure logs its cause and
 * then ends with a fixed error line.
 */
#include "libs/board/rf_placement.h"

#include <string_view>

#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/formats/rf_blob.h"

namespace qm {

namespace {

// Any header count other than 1 or 2 is reported as a raw image.
std::string_view form_line(const RfArea& area) {
    switch (area.headers) {
        case 2: return "8K header found, append dts file";
        case 1: return "4K header found, append dts file";
        default: return "Raw image found, append dts file";
    }
}

// The specific cause is logged before the fixed error line, so the log shows why the append
// failed.
[[noreturn]] void end_placement(Context& ctx, const std::string& problem) {
    ctx.info("{}", problem);
    fail_error_line("Append dts file failed");
}

}  // namespace

bool place_rf_blob(Context& ctx, Bytes& image, ByteView blob) {
    const std::optional<RfArea> area = find_rf_area(image);
    if (!area) {
        ctx.info("KVRFPARA magic not found, skip append dts file");
        return false;
    }
    ctx.info("{}", form_line(*area));
    // The area's size is not known here; a blob past the end grows the image.
    if (image.size() < area->blob_at() + blob.size()) image.resize(area->blob_at() + blob.size());
    put_bytes(image, area->blob_at(), blob, "image");
    return true;
}

// When no magic is found, `image` still holds the file's bytes and the file is not rewritten.
bool place_rf_blob(Context& ctx, const std::string& bin, ByteView blob, Bytes& image) {
    std::string why;
    if (!try_read_file(ctx.outputs(), bin, image, why)) end_placement(ctx, bin + ": cannot read: " + why);
    if (!place_rf_blob(ctx, image, blob)) return false;
    try {
        write_file_atomic(ctx.outputs(), bin, image);
    } catch (const Error& e) {
        end_placement(ctx, e.message());
    }
    return true;
}

bool place_rf_blob(Context& ctx, const std::string& bin, ByteView blob) {
    Bytes image;
    return place_rf_blob(ctx, bin, blob, image);
}

const Bytes& RfParams::encoded(Context& ctx, const std::string& image_name) {
    ctx.info("Create dts for {}", image_name);
    ctx.info("Create dts using {}", dts_file_);
    // Only the first call encodes; later calls reuse `blob_` and `warnings_`.
    if (!blob_) {
        LineBuffer lines;
        try {
            blob_ = encode_rf_blob(lines, dts_file_);
        } catch (const std::exception& e) {  // an invalid source, or anything else that stops the encoding
            lines.tell(ctx);
            ctx.info("{}", e.what());
            fail_error_line("Create failed");
        }
        // The warnings are kept so the loop below can replay them for every image, not only the
        // first.
        warnings_ = std::move(lines.lines);
    }
    for (const LogLine& warning : warnings_) ctx.line(warning);
    return *blob_;
}

bool RfParams::place(Context& ctx, Bytes& image, const std::string& image_name) {
    return place_rf_blob(ctx, image, encoded(ctx, image_name));
}

bool RfParams::place_in_file(Context& ctx, const std::string& image_file, Bytes& image) {
    return place_rf_blob(ctx, image_file, encoded(ctx, image_file), image);
}

// A fresh RfParams is built here, so the source is encoded for this one image only.
void place_rf_params(Context& ctx, const std::string& dts_file, const std::string& image_file) {
    Bytes image;
    RfParams(dts_file).place_in_file(ctx, image_file, image);
}

}  // namespace qm
