/*
 * Hashes image data with SHA-256 or SHA-384, picks the curve a chip signs with, and builds the
 * public key and signature blocks placed behind the boot header. run_signing_stage chooses between
 * a signature made elsewhere, a PEM or token private key, a bare public key, or nothing, and
 * returns the blocks, the public key hash and the signature type. external_signature_blocks checks
 * a ready-made key, hash and signature before building their blocks. Keys are checked against the
 * chip's curve through require_signing_curve, and each signature is verified against the digest
 * before its blocks are returned.
 */
#include "libs/chips/image_sign.h"

#include <fmt/format.h>

#include "libs/chips/image.h"
#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/core/log.h"
#include "libs/formats/boot_header.h"

namespace qm {

namespace {

// A token key is taken before a PEM key; run_signing_stage calls this only when one of the two is
// set, so the PEM key is present whenever the token key is absent.
std::unique_ptr<Signer> open_signer(Context& ctx, const SigningSettings& signing) {
    if (signing.token_key) return open_token_signer(ctx, *signing.token_key);
    return open_pem_signer(*signing.private_key, signing.passphrase);
}

}  // namespace

Bytes image_digest(ByteView data, bool sha384) {
    return sha384 ? sha384_of(data) : sha256_of(data);
}

Bytes image_digest(std::span<const ByteView> parts, bool sha384) {
    return sha384 ? sha384_of(parts) : sha256_of(parts);
}

// Only a later-family chip with sha384 gets P-384; an earlier chip signs with P-256 even when
// sha384 is passed.
EcCurve signing_curve(const Chip& chip, bool sha384) {
    return chip.later() && sha384 ? EcCurve::p384 : EcCurve::p256;
}

// Depends on the header's split wide-hash layout, not only on the curve: a later chip with another
// wide-hash layout gets false even with sha384.
bool p384_signature_type(const Chip& chip, bool sha384) {
    return boot_header_geometry(chip).wide_hash == WideHash::split && sha384;
}

// The reason names the family or the mode; for example, a P-256 key on a later chip with sha384
// set fails, citing --secp384r1 true.
void require_signing_curve(const Chip& chip, bool sha384, EcCurve key_curve, std::string_view key_source) {
    const EcCurve mode = signing_curve(chip, sha384);
    if (key_curve == mode) return;
    const char* why = !chip.later() ? "the only curve of its family"
                      : sha384      ? "--secp384r1 true"
                                    : "without --secp384r1 true";
    fail_error_line(fmt::format("{}: the key is {}, but {} signs with {} ({})", key_source, curve_name(key_curve),
                                chip.name, curve_name(mode), why));
}

SigningStage run_signing_stage(Context& ctx, const Chip& chip, ByteView digest, const SigningSettings& signing,
                               const std::optional<KeyText>& public_key, bool sha384, bool p384_type) {
    const size_t coordinate_len = boot_header_geometry(chip).key_coordinate_len;
    const EcCurve curve = signing_curve(chip, sha384);
    SigningStage st;
    // The digest given is the one the external signature must verify against; only later-family
    // chips take this path.
    if (chip.later() && signing.external) {
        // Made elsewhere over this digest (split signing of an encrypted image).
        const ExternalSignature& external = *signing.external;
        st.blocks = external_signature_blocks(chip, external, digest, sha384);
        ctx.info("Public key: {}", hexb(external.public_key));
        st.pk_hash = external.public_key_hash;
        ctx.info("Public key hash: {}", hexb(*st.pk_hash));
        if (sha384) ctx.info("Using secp384r1");
        st.signed_image = true;
        st.curve = curve_name(curve);
        st.key_source = "external signature (--imgfile_sign)";
    } else if (signing.private_key || signing.token_key) {
        std::unique_ptr<Signer> signer = open_signer(ctx, signing);
        require_signing_curve(chip, sha384, signer->public_key().curve(), signer->source());
        Bytes pk;
        // A public key given next to the private key must be that key's own public half, so the
        // image never carries a key that does not match its signature.
        if (public_key) {
            EcKey given = EcKey::read_public(*public_key);
            require_signing_curve(chip, sha384, given.curve(), given.source());
            if (!given.same_public_key(signer->public_key()))
                fail_error_line(fmt::format("{}: the public key does not belong to the private key {}", given.source(),
                                            signer->source()));
            pk = given.public_bytes(coordinate_len);
        } else {
            ctx.info("Get Public key from private key");
            pk = signer->public_key().public_bytes(coordinate_len);
        }
        ctx.info("Public key: {}", hexb(pk));
        st.pk_hash = image_digest(pk, sha384);
        ctx.info("Public key hash: {}", hexb(*st.pk_hash));
        if (sha384) ctx.info("Using secp384r1");
        // The public key in use fixes the coordinate length of the signature too.
        Bytes signature = signer->sign_digest(digest, pk.size() / 2);
        ctx.info("Signature = {}", hexb(signature));
        // Checked against the key bytes the image carries, as the boot ROM will.
        if (!EcKey::from_public_bytes(pk, curve, "the image's public key").verify_digest(digest, signature))
            fail_error_line(fmt::format("The signature made with {} does not verify against the image's public key; "
                                        "nothing written",
                                        signer->source()));
        st.blocks = make_public_key_block(pk);
        append(st.blocks, make_signature_block(signature));
        st.signed_image = true;
        st.curve = curve_name(signer->public_key().curve());
        st.key_source = signing.token_key ? "PKCS#11 token " + signer->source() : signer->source();
    } else if (public_key) {
        EcKey given = EcKey::read_public(*public_key);
        require_signing_curve(chip, sha384, given.curve(), given.source());
        st.blocks = given.public_bytes(coordinate_len);
        ctx.info("Public key: {}", hexb(st.blocks));
        st.pk_hash = image_digest(st.blocks, p384_type);
        ctx.info("Public key hash: {}", hexb(*st.pk_hash));
        ctx.info("Image not sign");
    } else {
        // Neither key nor external signature: the stage is returned as default-built, skipping the
        // sign type.
        return st;
    }
    // Every path that reaches here sets 2 for the P-384 type and 1 otherwise.
    st.sign = p384_type ? 2 : 1;
    return st;
}

Bytes public_key_hash_to_append(Context& ctx, const KeyText& public_key, bool sha384) {
    // Unlike run_signing_stage, the key's curve is not checked against the chip here.
    Bytes pk_hash = image_digest(EcKey::read_public(public_key).public_bytes(0), sha384);
    ctx.info("Public key hash: {}", hexb(pk_hash));
    return pk_hash;
}

Bytes external_signature_blocks(const Chip& chip, const ExternalSignature& external, ByteView digest, bool sha384) {
    const EcCurve curve = signing_curve(chip, sha384);
    // The image holds the key as the curve has it: X || Y, nothing around.
    if (external.public_key.size() != 2 * curve_bytes(curve))
        fail_error_line(fmt::format("the external public key: the {} bytes are not a {} public key (X || Y, {} bytes)",
                                    external.public_key.size(), curve_name(curve), 2 * curve_bytes(curve)));
    const EcKey key = EcKey::from_public_bytes(external.public_key, curve, "the external public key");
    if (external.public_key_hash != image_digest(external.public_key, sha384))
        fail_error_line(fmt::format("the external public key hash is not the {} hash of the external public key",
                                    sha384 ? "SHA-384" : "SHA-256"));
    const size_t coordinate_len = external.public_key.size() / 2;
    Bytes signature = external.signature;
    // A signature that is not exactly r || s is read as DER; for example, a DER P-256 signature of
    // about 70 bytes becomes 64 bytes.
    if (signature.size() != 2 * coordinate_len) {
        auto raw = raw_signature_from_der(signature, coordinate_len);
        if (!raw)
            fail_error_line(fmt::format("the external signature: {} bytes are neither r || s of {} bytes nor a DER ECDSA "
                                        "signature",
                                        signature.size(), 2 * coordinate_len));
        signature = std::move(*raw);
    }
    // Checked only after the key and hash pass, so an inconsistent triple fails before any block
    // is built.
    if (!key.verify_digest(digest, signature))
        fail_error_line("the external signature does not verify against the image hash and the external public key; "
                        "nothing written");
    Bytes blocks = make_public_key_block(external.public_key);
    append(blocks, make_signature_block(signature));
    return blocks;
}

}  // namespace qm
