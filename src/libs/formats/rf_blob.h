#pragma once
// The RF parameter blob: the RF parameters of a devicetree source encoded as
// tagged records (u16 type, u16 length, value), the marker record first; and
// the RF parameter area of an image that holds it.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/bytes.h"
#include "libs/core/context.h"

namespace qm {

// Every failure (unreadable file, invalid source, unusable value) throws
// an Error naming the file, line and column. Properties that are no RF
// parameter and values of an unexpected count are warned about through `ctx`.
Bytes encode_rf_blob(Context& ctx, const std::string& dts_path);

// The RF parameter area: the magic "KVRFPARA" 1024 bytes after the header
// region (two boot headers, one, or none); the blob goes right behind the magic.
inline constexpr std::string_view kRfAreaMagic = "KVRFPARA";

struct RfArea {
    size_t magic_at;
    int headers;  // boot headers in front: 2, 1 or 0
    size_t blob_at() const { return magic_at + kRfAreaMagic.size(); }
};

// The forms an image can take, tested in this order; the first that matches is
// the image's. A header form needs a first boot header "QXNP" (and, for two, a
// second "QXAP" or "QXNP" at 4096).
inline constexpr std::array<RfArea, 3> kRfAreaForms{{{0x2400, 2}, {0x1400, 1}, {0x0400, 0}}};

// The RF area of `image`, or nullopt when its magic is at none of its places.
std::optional<RfArea> find_rf_area(ByteView image);

}  // namespace qm
