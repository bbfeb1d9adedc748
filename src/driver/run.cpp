#include "driver/run.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "driver/checkpartition_flow.h"
#include "driver/digest_out_flow.h"
#include "driver/flash_assembly_flow.h"
#include "driver/info_flow.h"
#include "driver/run_report.h"
#include "driver/settings.h"
#include "driver/terminal_console.h"
#include "driver/verify_flow.h"
#include "libs/board/board_run.h"
#include "libs/chips/efuse.h"
#include "libs/chips/efuse_pincode.h"
#include "libs/chips/user_data.h"
#include "libs/core/error.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "libs/core/text.h"
#include "platform/platform.h"

namespace qm {

namespace {

// Checks the IV and the chip name; returns the chip from the catalogue.
const Chip& check_chip_and_iv(Context& ctx, const Request& request) {
    if (!request.chip_name) fail_error_line("Chipname is unknown");
    ctx.info("Chipname: {}", *request.chip_name);

    if (request.iv && !request.iv->empty()) check_iv_form(*request.iv);

    // A build step that names a chip we do not know has failed.
    const Chip* chip = find_chip(lower_case(*request.chip_name));
    if (!chip) {
        std::string known;
        for (const std::string& name : accepted_chip_names()) known += (known.empty() ? "" : ", ") + name;
        fail_error_line("Please set correct chipname config, exit", "Known chip names: " + known);
    }
    return *chip;
}

// --verify and --info: the report is the whole of standard output (JSON for
// scripts), so they run before the log's opening lines. Without --chipname
// the chip is taken from the image's header.
void run_inspect_flow(Context& ctx, const Request& request, const Config& config) {
    const InspectRequest& inspect = std::get<InspectRequest>(request.settings);
    const bool named = request.chip_name && !request.chip_name->empty();
    const Chip* chip = named ? find_chip(lower_case(*request.chip_name)) : nullptr;
    if (named && !chip) fail_error_line("Please set correct chipname config, exit");
    if (request.flow == Flow::verify) {
        RunStep verify_step(ctx.recorder(), "verify of " + inspect.path);
        run_verify_flow(ctx, chip, decode_inspect_settings(inspect), config);
    } else {
        // A token URI may carry its PIN: the step names it without.
        RunStep info_step(ctx.recorder(), "inspection of " +
                          (is_pkcs11_uri(inspect.path) ? uri_without_pins(inspect.path) : inspect.path));
        run_info_flow(ctx, chip, decode_inspect_settings(inspect), config);
    }
}

// The dump reports what it found in the log; a whole-flash image that fails
// a check must not pass a build step, so it also ends with status 1. Its
// files are kept also when a check fails: they are what a user looks at to
// see what is wrong.
void run_whole_flash_check(Context& ctx, const Request& request, const Chip& chip, const Config& config, OutputBatch& outputs) {
    const WholeFlashCheckRequest& check_request = std::get<WholeFlashCheckRequest>(request.settings);
    RunStep check(ctx.recorder(), "whole-flash check of " + check_request.inspect.path);
    std::error_code ec;
    if (!std::filesystem::is_directory(check_request.outdir, ec))
        fail(check_request.outdir + ": not a folder (--outdir names the folder the files are written to)");
    try {
        run_checkpartition_flow(ctx, chip, decode_inspect_settings(check_request.inspect), config, check_request.outdir);
    } catch (const OutputCollision&) {
        throw;  // nothing is written
    } catch (const Error&) {
        outputs.commit();
        throw;
    }
    outputs.commit();
}

// The image flow and --mkflash: the board run, then the whole-flash image
// of what it left.
void run_board_flow(Context& ctx, const Request& request, const Chip& chip, const Config& config, DocumentOut& document) {
    RunStep image_flow(ctx.recorder(), "image flow");
    const BoardRunRequest& board_request = std::get<BoardRunRequest>(request.settings);
    const BoardRunSettings board = decode_board_run(board_request, chip, config);
    BoardRunOutputs board_outputs{ctx, xz_progress_on_terminal};
    if (!board_request.flash) {
        run_board(board_outputs, chip, board);
        return;
    }
    FlashAssembly flash(*board_request.flash, chip, config, document);
    flash.run([&] {
        const BoardRunResult made = run_board(board_outputs, chip, board);
        flash.assemble(ctx, made);
    });
}

}  // namespace

void run(Context& ctx, const Request& request, const Config& config, OutputBatch& outputs, DocumentOut& document) {
    // A run that holds a secret (a private key, an AES key, a pincode, a
    // passphrase, an efuse file read) leaves no core dump behind.
    if (request.holds_secrets) platform::disable_core_dumps();
    if (request.flow == Flow::release_note) return dump_release_note(ctx);
    if (request.flow == Flow::verify || request.flow == Flow::info) return run_inspect_flow(ctx, request, config);

    ctx.info("Firmware post process: {}", kVersion);
    for (const std::string& warning : request.warnings) ctx.info("{}", warning);
    std::optional<RunStep> step(std::in_place, ctx.recorder(), "checking the chip name and the IV");
    const Chip& chip = check_chip_and_iv(ctx, request);
    step.reset();

    switch (request.flow) {
        case Flow::whole_flash_check: return run_whole_flash_check(ctx, request, chip, config, outputs);
        case Flow::efuse_file: {
            RunStep efuse_file(ctx.recorder(), "efuse data file");
            WritingAs writing(ctx.outputs(), "the efuse data files");
            run_efuse_file_flow(ctx, decode_efuse_file_flow(std::get<EfuseFileRequest>(request.settings)),
                                efuse_protection(config), terminal_console());
            return;
        }
        case Flow::user_data: {
            RunStep user_data_step(ctx.recorder(), "user data");
            WritingAs writing(ctx.outputs(), "the encrypted user data or its efuse files");
            const UserDataRequest& user = std::get<UserDataRequest>(request.settings);
            const UserDataSettings user_data = decode_user_data_settings(user, chip);
            run_user_data_flow(ctx, chip.efuse, decode_efuse_settings(user.efuse, chip, config), user_data);
            return;
        }
        case Flow::digest_out: {
            RunStep digest_step(ctx.recorder(), "digest for an external signature");
            run_digest_out_flow(ctx, std::get<DigestOutRequest>(request.settings), chip);
            return;
        }
        default: return run_board_flow(ctx, request, chip, config, document);
    }
}

}  // namespace qm
