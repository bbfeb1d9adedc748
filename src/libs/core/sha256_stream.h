#pragma once
// SHA-256 of data that comes in pieces (an xz stream as it is made, say).
#include <memory>

#include "libs/core/bytes.h"

namespace qm {

class Sha256Stream {
public:
    Sha256Stream();  // throws Error when the digest cannot be set up
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(ByteView piece);
    // The 32-byte digest of every piece so far; the stream is then spent.
    Bytes finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qm
