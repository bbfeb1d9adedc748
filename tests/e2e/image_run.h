#pragma once
// What the end-to-end image runs share: the later family's header layout and
// the AES key and IV the runs encrypt with.
#include <string>

#include "libs/formats/boot_header.h"

namespace e2e {

inline const qm::HeaderGeometry kLater = qm::later_family_header(qm::WideHash::enlarge_header);
inline const std::string kKey = "000102030405060708090a0b0c0d0e0f";
inline const std::string kIv = "0102030405060708090a0b0c00000000";

}  // namespace e2e
