#include "driver/digest_out_flow.h"

#include <fmt/format.h>

#include "driver/file_resolution.h"
#include "driver/settings.h"
#include "libs/chips/image.h"
#include "libs/chips/image_sign.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"

namespace qm {

void run_digest_out_flow(const Options& args, const Chip& chip) {
    if (!chip.later())
        fail_error_line(fmt::format("--digest_out: {} has no external-signature path to take the signature back",
                                    chip.name));
    if (!present(args.imgfile)) fail_error_line("--digest_out needs the image to be signed (--imgfile)");
    const std::string image = remove_quotes(*args.imgfile);
    const std::string out = *args.digest_out;
    const ImageSettings settings = decode_image_settings(args, chip);
    const SigningSettings& signing = settings.signing;
    const bool sha384 = signing.secp384r1;

    // The key the signature will be checked with: the public key given, or the private key's own.
    std::optional<EcKey> key;
    if (signing.public_key) {
        key = EcKey::read_public(*signing.public_key);
    } else if (signing.token_key) {
        key = open_token_signer(*signing.token_key)->public_key();
    } else if (signing.private_key) {
        key = open_pem_signer(*signing.private_key, signing.passphrase)->public_key();
    } else {
        fail_error_line("--digest_out needs the public key the signature will be checked with (--publickey or "
                        "--publickey_str)");
    }
    require_signing_curve(chip, sha384, key->curve(), key->source());

    const Bytes digest = external_signing_digest(chip, settings, read_file(image), image);
    const Bytes pk = key->public_bytes(boot_header_geometry(chip).key_coordinate_len);
    const Bytes pk_hash = image_digest(pk, sha384);
    log::info("Image digest to sign ({}): {}", sha384 ? "SHA-384" : "SHA-256", hexb(digest));
    log::info("Public key: {}", hexb(pk));
    log::info("Public key hash: {}", hexb(pk_hash));
    write_file_atomic(out, digest);
    write_file_atomic(out + ".pubkey", pk);
    write_file_atomic(out + ".pkhash", pk_hash);
    log::info("Digest written to {} (public key: {}.pubkey, its hash: {}.pkhash); the image is not written", out, out,
              out);
}

}  // namespace qm
