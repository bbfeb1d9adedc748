#pragma once
// The whole-flash image: a copy of the flash from address 0. boot2 with its
// boot header at 0, the partition table at 0xE000 and again at 0xF000 (each
// copy in a 4 KiB area), then the partitions at the addresses the table gives.
#include <cstddef>

#include "libs/core/bytes.h"

namespace qm {

inline constexpr size_t kBoot2Addr = 0;
inline constexpr size_t kPartitionTableAddr0 = 0xE000;
inline constexpr size_t kPartitionTableAddr1 = 0xF000;
inline constexpr size_t kPartitionTableAreaLen = 0x1000;

// Recognises a whole-flash image by its bytes: a boot header magic at 0 and
// the partition table magic at 0xE000 or 0xF000.
bool looks_like_whole_flash(ByteView data);

}  // namespace qm
