/*
 * Wraps a PEM private key read through EcKey as a Signer, forwarding each call to the key, and
 * tells a PKCS#11 URI from a key file by its prefix.
 */
#include "libs/keys/signer.h"

namespace qm {

namespace {

class PemSigner final : public Signer {
public:
    explicit PemSigner(EcKey key) : key_(std::move(key)) {}
    const EcKey& public_key() const override { return key_; }
    Bytes sign_digest(ByteView digest, size_t coordinate_len) const override {
        return key_.sign_digest(digest, coordinate_len);
    }
    std::string source() const override { return key_.source(); }

private:
    EcKey key_;
};

}  // namespace

// Only the lower-case scheme matches. Text shorter than seven characters compares unequal.
bool is_pkcs11_uri(std::string_view text) { return text.substr(0, 7) == "pkcs11:"; }

std::unique_ptr<Signer> open_pem_signer(const KeyText& key, const std::optional<Secret>& passphrase) {
    return std::make_unique<PemSigner>(EcKey::read_private(key, passphrase ? &passphrase->reveal() : nullptr));
}

}  // namespace qm
