#pragma once
// The RF parameter blob: the RF parameters of a devicetree source encoded as
// tagged records (u16 type, u16 length, value), the marker record first.
#include <string>

#include "libs/core/bytes.h"

namespace qm {

// Every failure (unreadable file, invalid source, unusable value) throws
// an Error naming the file, line and column.
Bytes encode_rf_blob(const std::string& dts_path);

}  // namespace qm
