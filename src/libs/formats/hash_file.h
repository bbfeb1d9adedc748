#pragma once
// The hash file: its data followed by the data's SHA-256 (app.bin.hash,
// app.xz.hash).
#include <cstddef>
#include <string_view>

#include "libs/core/bytes.h"

namespace qm {

inline constexpr size_t kHashFileDigestLen = 32;

// How a hash file was told: by its digest matching, by the data inside ending
// where the digest starts (an image whose offset and length reach exactly
// there, an xz stream whose footer does), or, as the last resort, by its name
// ending in ".hash".
enum class HashFileMatch { none, digest, data_end, name };
HashFileMatch recognise_hash_file(ByteView data, std::string_view name);

}  // namespace qm
