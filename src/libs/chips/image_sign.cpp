#include "libs/chips/image_sign.h"

#include "libs/chips/image.h"
#include "libs/core/ciphers.h"
#include "libs/core/log.h"
#include "libs/formats/boot_header.h"

namespace qm {

Bytes image_digest(ByteView data, bool sha384) {
    return sha384 ? img_create_sha384_data(data) : img_create_sha256_data(data);
}

SigningStage run_signing_stage(const Chip& chip, ByteView hash_input, const std::optional<KeyText>& private_key,
                               const std::optional<KeyText>& public_key, bool sha384, bool p384_type) {
    const size_t coordinate_len = boot_header_geometry(chip).key_coordinate_len;
    SigningStage st;
    if (private_key) {
        EcKey signer = EcKey::read_private(*private_key);
        Bytes pk;
        if (public_key) {
            pk = EcKey::read_public(*public_key).public_bytes(coordinate_len);
        } else {
            log::info("Get Public key from private key");
            pk = signer.public_bytes(coordinate_len);
        }
        log::info("Public key: {}", hexb(pk));
        st.pk_hash = image_digest(pk, sha384);
        log::info("Public key hash: {}", hexb(*st.pk_hash));
        if (sha384) log::info("Using secp384r1");
        // The public key in use fixes the coordinate length of the signature too.
        Bytes signature = signer.sign(hash_input, sha384 ? SignatureDigest::sha384 : SignatureDigest::sha256,
                                      pk.size() / 2);
        log::info("Signature = {}", hexb(signature));
        st.blocks = make_public_key_block(pk);
        append(st.blocks, make_signature_block(signature));
        st.signed_image = true;
        st.curve = signer.public_bytes(0).size() > 64 ? "P-384" : "P-256";
    } else if (public_key) {
        st.blocks = EcKey::read_public(*public_key).public_bytes(coordinate_len);
        log::info("Public key: {}", hexb(st.blocks));
        st.pk_hash = image_digest(st.blocks, p384_type);
        log::info("Public key hash: {}", hexb(*st.pk_hash));
        log::info("Image not sign");
    } else {
        return st;
    }
    st.sign = p384_type ? 2 : 1;
    return st;
}

Bytes public_key_hash_to_append(const KeyText& public_key, bool sha384) {
    Bytes pk_hash = image_digest(EcKey::read_public(public_key).public_bytes(0), sha384);
    log::info("Public key hash: {}", hexb(pk_hash));
    return pk_hash;
}

Bytes external_signature_blocks(const ExternalSignature& external) {
    Bytes blocks = make_public_key_block(external.public_key);
    append(blocks, make_signature_block(external.signature));
    return blocks;
}

}  // namespace qm
