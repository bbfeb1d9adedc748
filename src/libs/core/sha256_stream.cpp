/*
 * Wraps an OpenSSL EVP digest context set up for SHA-256 in a hidden State. The constructor
 * initialises the context, update feeds the pieces in order, and finish reads the digest once.
 * Each OpenSSL failure becomes fail().
 */
#include "libs/core/sha256_stream.h"

#include <openssl/evp.h>

#include "libs/core/error.h"

namespace qm {

struct Sha256Stream::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        fail("SHA-256: cannot set up the digest");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(ByteView piece) {
    if (EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()) != 1) fail("SHA-256: digest update failed");
}

Bytes Sha256Stream::finish() {
    // Room for the largest digest OpenSSL knows, then trimmed to the length it reports, which is
    // 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1) fail("SHA-256: digest failed");
    out.resize(len);
    return out;
}

}  // namespace qm
