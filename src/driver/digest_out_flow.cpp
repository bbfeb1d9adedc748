#include "driver/digest_out_flow.h"

#include <fmt/format.h>

#include "libs/board/board_files.h"
#include "driver/run_exit.h"
#include "driver/settings.h"
#include "libs/chips/image.h"
#include "libs/chips/image_sign.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/context.h"
#include "libs/board/rf_placement.h"

namespace qm {

namespace {

// The image as the board run of the signature step will sign it: with the
// RF parameters of the board directory (or --dtsfile) placed. That run signs
// --imgfile alone, so a board run that would also make boot2 or mfg copies,
// which a one-step run signs too, is refused: their signatures would be
// missing.
Bytes image_as_signed(Context& ctx, const BoardRunSettings& board, const std::string& image) {
    std::optional<std::string> dts, boot2, mfg;
    if (board.board_dir) {
        ctx.info("Board config dir: {}", *board.board_dir);
        dts = get_dts_file(ctx, *board.board_dir);
        boot2 = get_boot2_file(ctx, *board.board_dir);
        mfg = get_mfg_file(ctx, *board.board_dir);
    }
    if (board.dts_file) dts = board.dts_file;
    if (board.boot2_file) boot2 = board.boot2_file;
    if (board.mfg_file) mfg = board.mfg_file;
    std::vector<std::string> copies;
    if (boot2 && !board.boot2_ignored) copies.push_back("the boot2 copy of " + *boot2);
    if (mfg && !board.mfg_ignored) copies.push_back("the mfg copy of " + *mfg);
    if (!copies.empty())
        throw RunExit(2, fmt::format("qmpost: error: --digest_out: this board run signs {}{} besides {}, and split "
                                     "signing takes one signature for one image. Sign the board run in one step with "
                                     "a key that stays on a token (--privatekey 'pkcs11:token=...;object=...'), or "
                                     "leave the copies out of both steps (--boot2ignore true --mfgignore true)",
                                     copies.front(), copies.size() > 1 ? " and " + copies.back() : "", image));
    Bytes data = read_file(ctx.outputs(), image);
    if (dts && !board.app_ignored) {
        // Placed as the signature step places them, in memory: this step
        // writes no image.
        RfParams(*dts).place(ctx, data, image);
    }
    return data;
}

}  // namespace

void run_digest_out_flow(Context& ctx, const DigestOutRequest& request, const Chip& chip) {
    if (!chip.later())
        fail_error_line(fmt::format("--digest_out: {} has no external-signature path to take the signature back",
                                    chip.name));
    const std::string& image = request.image;
    const std::string& out = request.out;
    const ImageSettings settings = decode_image_settings(request.settings, chip);
    const SigningSettings& signing = settings.signing;
    const bool sha384 = signing.secp384r1;

    // The key the signature will be checked with: the public key given, or the private key's own.
    std::optional<EcKey> key;
    if (signing.public_key) {
        key = EcKey::read_public(*signing.public_key);
    } else if (signing.token_key) {
        key = open_token_signer(ctx, *signing.token_key)->public_key();
    } else if (signing.private_key) {
        key = open_pem_signer(*signing.private_key, signing.passphrase)->public_key();
    } else {
        fail_error_line("--digest_out needs the public key the signature will be checked with (--publickey or "
                        "--publickey_str)");
    }
    require_signing_curve(chip, sha384, key->curve(), key->source());

    const Bytes digest = external_signing_digest(ctx, chip, settings, image_as_signed(ctx, request.board, image), image);
    const Bytes pk = key->public_bytes(boot_header_geometry(chip).key_coordinate_len);
    const Bytes pk_hash = image_digest(pk, sha384);
    ctx.info("Image digest to sign ({}): {}", sha384 ? "SHA-384" : "SHA-256", hexb(digest));
    ctx.info("Public key: {}", hexb(pk));
    ctx.info("Public key hash: {}", hexb(pk_hash));
    {
        ReservedOutputWrite own(ctx.outputs(), out);
        write_file_atomic(ctx.outputs(), out, digest);
    }
    {
        ReservedOutputWrite own(ctx.outputs(), out + ".pubkey");
        write_file_atomic(ctx.outputs(), out + ".pubkey", pk);
    }
    {
        ReservedOutputWrite own(ctx.outputs(), out + ".pkhash");
        write_file_atomic(ctx.outputs(), out + ".pkhash", pk_hash);
    }
    ctx.info("Digest written to {} (public key: {}.pubkey, its hash: {}.pkhash); the image is not written", out, out,
              out);
}

}  // namespace qm
