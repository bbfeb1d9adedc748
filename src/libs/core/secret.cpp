#include "libs/core/secret.h"

#include <openssl/crypto.h>

namespace qm {

void wipe_bytes(void* data, size_t len) noexcept {
    if (data && len) OPENSSL_cleanse(data, len);
}

void Secret::wipe() noexcept {
    // The whole capacity: a shorter value may have overwritten a longer one.
    wipe_bytes(value_.data(), value_.capacity());
    value_.clear();
}

}  // namespace qm
