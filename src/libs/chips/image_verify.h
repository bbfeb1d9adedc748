#pragma once
// The image verifier: every check the boot ROM makes on an image qmpost
// wrote, and the anchors of trust a firmware team adds (an expected public
// key, its hash, the public key hash of an efuse map), run over an image held
// in memory. Every check runs; each answers with the field it concerns and
// the expected and found values. The bytes no signature covers are listed
// with what guards them, if anything.
//
// Nothing here throws on bad image bytes: a cut-off header, offsets past the
// end, a wrong magic or a point off the curve are failed checks.
#include <optional>
#include <string>
#include <vector>

#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify_report.h"
#include "libs/core/bytes.h"

namespace qm {

// Verifies `image` (a whole image file, or an image cut from a larger buffer)
// for the chip; `name` names it in the report.
ImageVerifyReport verify_image(const Chip& chip, ByteView image, const ImageVerifyOptions& options,
                               std::string_view name);

// The chips whose boot header layout the image fits (magic, and the header
// CRC where the header length puts it), in catalogue order.
std::vector<const Chip*> chips_fitting_header(ByteView image);

}  // namespace qm
