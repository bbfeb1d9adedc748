/*
 * Accepts data only when a boot header magic is at 0 and the partition table magic sits at either
 * copy's address.
 */
#include "libs/formats/whole_flash.h"

#include <algorithm>

#include "libs/formats/boot_header.h"
#include "libs/formats/partition_table.h"

namespace qm {

bool looks_like_whole_flash(ByteView data) {
    if (!has_boot_magic(data)) return false;
    // A size check comes first, so a short image skips a copy rather than being read past its end.
    for (size_t at : {kPartitionTableAddr0, kPartitionTableAddr1})
        if (data.size() >= at + kPartitionTableMagic.size() &&
            std::equal(kPartitionTableMagic.begin(), kPartitionTableMagic.end(), data.begin() + static_cast<std::ptrdiff_t>(at)))
            return true;
    return false;
}

}  // namespace qm
