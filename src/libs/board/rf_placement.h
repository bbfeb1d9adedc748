#pragma once
// Placing RF parameters into images: the blob encoded from the board's
// devicetree source goes right behind the magic of the image's RF area
// (formats/rf_blob.h).
#include <optional>
#include <string>
#include <vector>

#include "libs/core/bytes.h"
#include "libs/core/context.h"

namespace qm {

// Writes `blob` right after the RF area magic of `image`, growing it when the
// blob reaches past its end, and says which form it found. Returns false,
// leaving the image alone, when the magic is at none of its places.
bool place_rf_blob(Context& ctx, Bytes& image, ByteView blob);

// The same for the image file `bin`, rewritten in place; `image` holds its
// bytes as this run leaves them. A read or write failure is an Error
// ("Append dts file failed").
bool place_rf_blob(Context& ctx, const std::string& bin, ByteView blob, Bytes& image);
bool place_rf_blob(Context& ctx, const std::string& bin, ByteView blob);

// The RF parameters of one devicetree source, encoded at their first use and
// kept for the other images of the run; each placement says the lines of its
// own (the encoder's warnings included), as if it had encoded them itself.
class RfParams {
public:
    explicit RfParams(std::string dts_file) : dts_file_(std::move(dts_file)) {}

    // Places the parameters into `image` (named `image_name` in the log). A
    // source that cannot be encoded is an Error ("Create failed").
    bool place(Context& ctx, Bytes& image, const std::string& image_name);
    // The same for an image file, rewritten in place; `image` holds its bytes
    // as the run leaves them, for the step that follows.
    bool place_in_file(Context& ctx, const std::string& image_file, Bytes& image);

private:
    const Bytes& encoded(Context& ctx, const std::string& image_name);

    std::string dts_file_;
    std::optional<Bytes> blob_;
    std::vector<LogLine> warnings_;
};

// Encodes the RF parameters of `dts_file` and places them into `image_file`.
void place_rf_params(Context& ctx, const std::string& dts_file, const std::string& image_file);

}  // namespace qm
