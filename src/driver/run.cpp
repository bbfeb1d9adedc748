#include "driver/run.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "driver/digest_out_flow.h"
#include "driver/document_out.h"
#include "driver/key_sources.h"
#include "libs/board/board_run.h"
#include "driver/flash_assembly_flow.h"
#include "driver/checkpartition_flow.h"
#include "driver/info_flow.h"
#include "driver/options.h"
#include "driver/report_render.h"
#include "driver/run_report.h"
#include "driver/settings.h"
#include "driver/terminal_console.h"
#include "driver/verify_flow.h"
#include "libs/board/ota_files.h"
#include "libs/chips/efuse.h"
#include "libs/chips/efuse_pincode.h"
#include "libs/chips/image.h"
#include "libs/chips/user_data.h"
#include "libs/formats/boot_header.h"
#include "libs/core/config.h"
#include "driver/run_exit.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "libs/board/flash_image_check.h"
#include "libs/board/partition_table_builder.h"
#include "libs/board/rf_placement.h"
#include "platform/platform.h"
#include "libs/core/text.h"

namespace qm {

namespace {

// Checks the IV and the chip name; returns the chip from the catalogue.
const Chip& check_chip_and_iv(const Request& request) {
    if (!request.chip_name) fail_error_line("Chipname is unknown");
    log::info("Chipname: {}", *request.chip_name);

    if (request.iv && !request.iv->empty()) {
        if (request.iv->size() != 32) fail_error_line("AES IV length error");
        if (request.iv->substr(24) != "00000000") fail_error_line("AES IV should end with 00000000");
    }

    // A build step that names a chip we do not know has failed.
    const Chip* chip = find_chip(lower_case(*request.chip_name));
    if (!chip) {
        std::string known;
        for (const std::string& name : accepted_chip_names()) known += (known.empty() ? "" : ", ") + name;
        fail_error_line("Please set correct chipname config, exit", "Known chip names: " + known);
    }
    return *chip;
}

}  // namespace

void run(const Request& request, const Config& config, OutputBatch& outputs, DocumentOut& document) {
    // A run that holds a secret (a private key, an AES key, a pincode, a
    // passphrase, an efuse file read) leaves no core dump behind.
    if (request.holds_secrets) platform::disable_core_dumps();

    switch (request.flow) {
        case Flow::release_note: dump_release_note(); return;
        case Flow::verify:
        case Flow::info: {
            // Its report is the whole of standard output (JSON for scripts), so
            // it runs before the log's opening lines. Without --chipname the
            // chip is taken from the image's header.
            const InspectRequest& inspect = std::get<InspectRequest>(request.settings);
            const bool named = request.chip_name && !request.chip_name->empty();
            const Chip* chip = named ? find_chip(lower_case(*request.chip_name)) : nullptr;
            if (named && !chip) fail_error_line("Please set correct chipname config, exit");
            if (request.flow == Flow::verify) {
                RunStep verify_step("verify of " + inspect.path);
                run_verify_flow(chip, decode_inspect_settings(inspect), config);
            } else {
                RunStep info_step("inspection of " + inspect.path);
                run_info_flow(chip, decode_inspect_settings(inspect), config);
            }
            return;
        }
        default: break;
    }
    log::info("Firmware post process: {}", kVersion);
    for (const std::string& warning : request.warnings) log::info("{}", warning);
    std::optional<RunStep> step(std::in_place, "checking the chip name and the IV");
    const Chip& chip = check_chip_and_iv(request);
    step.reset();

    switch (request.flow) {
        case Flow::whole_flash_check: {
            // The dump reports what it found in the log; a whole-flash image that
            // fails a check must not pass a build step, so it also ends with status 1.
            // Its files are kept also when a check fails: they are what a user
            // looks at to see what is wrong.
            const WholeFlashCheckRequest& check_request = std::get<WholeFlashCheckRequest>(request.settings);
            RunStep check("whole-flash check of " + check_request.inspect.path);
            std::error_code ec;
            if (!std::filesystem::is_directory(check_request.outdir, ec))
                fail(check_request.outdir + ": not a folder (--outdir names the folder the files are written to)");
            try {
                run_checkpartition_flow(chip, decode_inspect_settings(check_request.inspect), config,
                                        check_request.outdir);
            } catch (const Error&) {
                outputs.commit();
                throw;
            }
            outputs.commit();
            return;
        }
        case Flow::efuse_file: {
            RunStep efuse_file("efuse data file");
            LogContext ctx;
            run_efuse_file_flow(ctx, decode_efuse_file_flow(std::get<EfuseFileRequest>(request.settings)),
                                efuse_protection(config), terminal_console());
            return;
        }
        case Flow::user_data: {
            RunStep user_data_step("user data");
            const UserDataRequest& user = std::get<UserDataRequest>(request.settings);
            const UserDataSettings user_data = decode_user_data_settings(user, chip);
            LogContext ctx;
            run_user_data_flow(ctx, chip.efuse, decode_efuse_settings(user.efuse, chip, config), user_data);
            return;
        }
        case Flow::digest_out: {
            RunStep digest_step("digest for an external signature");
            run_digest_out_flow(std::get<DigestOutRequest>(request.settings), chip);
            return;
        }
        default: break;
    }
    RunStep image_flow("image flow");
    const BoardRunRequest& board_request = std::get<BoardRunRequest>(request.settings);
    const BoardRunSettings board = decode_board_run(board_request, chip, config);
    LogContext ctx;
    BoardRunOutputs board_outputs{ctx, xz_progress_on_terminal};
    if (!board_request.flash) {
        run_board(board_outputs, chip, board);
        return;
    }
    FlashAssembly flash(*board_request.flash, chip, config, document);
    flash.run([&] {
        const BoardRunResult made = run_board(board_outputs, chip, board);
        flash.assemble(made);
    });
}

namespace {

// The one place where a failure is told, as its kind asks.
void tell(const Error& e) {
    switch (e.kind()) {
        case ErrorKind::error_line: log::error("{}", e.message()); break;
        case ErrorKind::log_line: log::notice("{}", e.message()); break;  // kept in quiet mode
        case ErrorKind::reported: break;
        // Every failure is an "[Error]" line of the log, where build logs are
        // searched; nothing is told on standard error alone.
        case ErrorKind::diagnostic: log::error("[Error] {}", e.message()); break;
    }
    if (!e.hint().empty()) log::notice("{}", e.hint());  // kept in quiet mode
}

}  // namespace

namespace {

// The log of a run whose standard output is one JSON document.
class StandardErrorSink : public LogSink {
public:
    void write_line(std::string_view line) override {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
};

// The document of a failed --format json run that did not get as far as its
// own: the kind of document asked for, and the error.
std::string error_document(std::string_view kind, int status, const std::string& message) {
    nlohmann::ordered_json doc = document_head("error");
    doc.update({{"kind", std::string(kind)}, {"passed", false}, {"error", {{"status", status}, {"message", message}}}});
    return doc.dump(2) + "\n";
}

// The configuration file this run reads, if any: no output may replace it.
std::optional<std::filesystem::path> config_file_path(const char* argv0) {
    if (const char* env = std::getenv("QMPOST_CONF"); env && *env) return std::filesystem::path(env);
    std::filesystem::path beside = platform::executable_path(argv0).parent_path() / "changeconf.toml";
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside;
    return std::nullopt;
}

}  // namespace

int run_and_report(int argc, const char* const* argv) {
    // The report goes where --report says once the command line is read; it
    // is written also when the run fails.
    std::optional<std::string> report_path;
    bool log_ready = false;  // a failure before the log is set up is told on standard error only
    // --verify, --info: standard output is the verification report (JSON for
    // scripts), which is also its summary; its outcome goes to --report. With
    // --format json standard output is the one JSON document, the log goes to
    // standard error and the summary to --report only.
    bool stdout_is_report = false;
    std::string json_kind;  // the kind of document asked for with --format json
    RunRecord record;
    DocumentOut document;
    StandardErrorSink stderr_sink;
    const std::string program = program_name(argc, argv);
    auto finish_failed = [&](int status, const std::string& error) {
        // A failure told in the log lines before has no message of its own.
        RunOutcome outcome{status, error.empty() ? "the reason is in the log lines above" : error, record.failed_step};
        if (status == 1 && log_ready && !stdout_is_report) log_failed_step(outcome);
        if (!json_kind.empty() && !document.written()) document.write(error_document(json_kind, status, outcome.error));
        std::fflush(stdout);
        if (!report_path) return status;
        try {
            write_report(*report_path, record, outcome);
        } catch (const Error& e) {
            std::fprintf(stderr, "%s\n", e.message());
        }
        return status;
    };
    try {
        const Config config = load_config(platform::executable_path(argc > 0 ? argv[0] : nullptr));
        const Request request = make_request(parse_command_line(argc, argv), program);
        if (request.version) {
            std::fputs(version_text().c_str(), stdout);
            std::fflush(stdout);
            return 0;
        }
        // The report is wanted also when another option is wrong.
        report_path = request.output.report;
        stdout_is_report = request.flow == Flow::verify || request.flow == Flow::info;
        if (request.format == ReportFormat::json) {
            json_kind = json_document_kind(request.flow);
            set_log_sink(&stderr_sink);
        }
        apply_output_settings(request.output);
        set_log_replacements(config.replace_name_list);
        log_ready = true;
        // Every output of the run waits in its temporary file until the run has
        // succeeded; a run that fails changes no file.
        OutputBatch outputs;
        for (const FileRole& input : request.inputs)
            if (!input.made_by_the_run) protect_input(input.path, input.role);
        if (std::optional<std::filesystem::path> conf = config_file_path(argc > 0 ? argv[0] : nullptr)) {
            protect_input(*conf, "the configuration file");
            for (const FileRole& output : request.outputs)
                if (same_file(output.path, *conf)) {
                    if (report_path && same_file(*report_path, *conf)) report_path.reset();
                    throw UsageProblems(fmt::format("{}: error: {}: {} would replace the configuration file ({}); "
                                                    "choose another file",
                                                    program, output.path, output.role, conf->string()),
                                        json_kind);
                }
        }
        for (const FileRole& output : request.outputs) reserve_output(output.path, output.role);
        run(request, config, outputs, document);
        if (request.flow != Flow::release_note && !stdout_is_report && json_kind.empty()) log_summary(record);
        if (report_path) {
            ReservedOutputWrite own(*report_path);
            write_report(*report_path, record, RunOutcome{});
        }
        outputs.commit();
        std::fflush(stdout);
        return 0;
    } catch (const UsageProblems& e) {
        // Found at the door or by the output checks: nothing was written.
        if (json_kind.empty()) json_kind = e.json_kind();
        if (!report_path) report_path = e.report();
        std::fflush(stdout);
        std::fputs(usage_text(program).c_str(), stderr);
        std::fprintf(stderr, "%s\n", e.diagnostic());
        return finish_failed(2, e.diagnostic());
    } catch (const OutputCollision& e) {
        tell(e);
        // A report that is one of the two files is not written: it would
        // replace the file the run protected.
        if (report_path && (same_file(*report_path, e.output()) || same_file(*report_path, e.other())))
            report_path.reset();
        return finish_failed(2, e.message());
    } catch (const Error& e) {
        tell(e);
        // --verify, --info and --checkpartition print their report before a
        // failed check ends the run.
        if (e.kind() == ErrorKind::reported &&
            (stdout_is_report || (!json_kind.empty() && json_kind == json_document_kind(Flow::whole_flash_check))))
            json_kind.clear();
        return finish_failed(1, e.message());
    } catch (const RunExit& e) {
        std::fflush(stdout);
        if (*e.diagnostic()) std::fprintf(stderr, "%s\n", e.diagnostic());
        return e.status() == 0 ? 0 : finish_failed(e.status(), e.diagnostic());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "qmpost: %s\n", e.what());
        return finish_failed(1, e.what());
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "qmpost: unexpected failure\n");
        return finish_failed(1, "unexpected failure");
    }
}

}  // namespace qm
