// The process around run(): the configuration, the request, the inputs and
// outputs guarded, the summary and the report; the one place where errors
// are told (as their kind asks) and turned into the exit status.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "driver/document_out.h"
#include "driver/options.h"
#include "driver/report_render.h"
#include "driver/run.h"
#include "driver/run_exit.h"
#include "driver/run_report.h"
#include "driver/settings.h"
#include "libs/core/config.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "platform/platform.h"

namespace qm {

namespace {

// The one place where a failure is told, as its kind asks.
void tell(Context& ctx, const Error& e) {
    switch (e.kind()) {
        case ErrorKind::error_line: ctx.error("{}", e.message()); break;
        case ErrorKind::log_line: ctx.notice("{}", e.message()); break;  // kept in quiet mode
        case ErrorKind::reported: break;
        // Every failure is an "[Error]" line of the log, where build logs are
        // searched; nothing is told on standard error alone.
        case ErrorKind::diagnostic: ctx.error("[Error] {}", e.message()); break;
    }
    if (!e.hint().empty()) ctx.notice("{}", e.hint());  // kept in quiet mode
}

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

// What the process around run() keeps while the run goes, to end it as its
// outcome asks.
struct RunProcess {
    std::string program;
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
    ConsoleSink console;
    StandardErrorSink stderr_sink;
    Log log{console};
    RunRecord record;
    LogContext ctx{log, record};  // the run's lines and facts
    DocumentOut document;

    int finish_failed(int status, const std::string& error) {
        // A failure told in the log lines before has no message of its own.
        RunOutcome outcome{status, error.empty() ? "the reason is in the log lines above" : error, record.failed_step};
        if (status == 1 && log_ready && !stdout_is_report) log_failed_step(ctx, outcome);
        if (!json_kind.empty() && !document.written()) document.write(error_document(json_kind, status, outcome.error));
        std::fflush(stdout);
        if (!report_path) return status;
        try {
            write_report(nullptr, *report_path, record, outcome);  // the failed run's batch is gone
        } catch (const Error& e) {
            std::fprintf(stderr, "%s\n", e.message());
        }
        return status;
    }
};

// The inputs no output may replace, the configuration file among them, and
// the outputs the door named.
void guard_run_files(RunProcess& p, OutputBatch& outputs, const Request& request, const char* argv0) {
    for (const FileRole& input : request.inputs)
        if (!input.made_by_the_run) outputs.protect_input(input.path, input.role);
    if (std::optional<std::filesystem::path> conf = config_file_path(argv0)) {
        outputs.protect_input(*conf, "the configuration file");
        for (const FileRole& output : request.outputs)
            if (same_file(output.path, *conf)) {
                if (p.report_path && same_file(*p.report_path, *conf)) p.report_path.reset();
                throw UsageProblems(fmt::format("{}: error: {}: {} would replace the configuration file ({}); "
                                                "choose another file",
                                                p.program, output.path, output.role, conf->string()),
                                    p.json_kind);
            }
    }
    for (const FileRole& output : request.outputs) outputs.reserve_output(output.path, output.role);
}

// The run from the command line to its committed outputs; a failure throws.
int run_command_line(RunProcess& p, int argc, const char* const* argv) {
    const char* argv0 = argc > 0 ? argv[0] : nullptr;
    const Config config = load_config(platform::executable_path(argv0));
    const Request request = make_request(parse_command_line(argc, argv), p.program);
    if (request.version) {
        std::fputs(version_text().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    // The report is wanted also when another option is wrong.
    p.report_path = request.output.report;
    p.stdout_is_report = request.flow == Flow::verify || request.flow == Flow::info;
    if (request.format == ReportFormat::json) {
        p.json_kind = json_document_kind(request.flow);
        p.log.set_sink(p.stderr_sink);
    }
    apply_output_settings(p.log, request.output);
    p.log.set_replacements(config.replace_name_list);
    p.log_ready = true;
    // Every output of the run waits in its temporary file until the run has
    // succeeded; a run that fails changes no file.
    OutputBatch outputs(p.record);
    // The libraries read and write through the batch in the run's context,
    // for as long as it is open.
    struct Open {
        LogContext& ctx;
        ~Open() { ctx.set_outputs(nullptr); }
    } open{p.ctx};
    p.ctx.set_outputs(&outputs);
    guard_run_files(p, outputs, request, argv0);
    run(p.ctx, request, config, outputs, p.document);
    if (request.flow != Flow::release_note && !p.stdout_is_report && p.json_kind.empty()) log_summary(p.ctx, p.record);
    if (p.report_path) {
        ReservedOutputWrite own(&outputs, *p.report_path);
        write_report(&outputs, *p.report_path, p.record, RunOutcome{});
    }
    outputs.commit();
    std::fflush(stdout);
    return 0;
}

}  // namespace

int run_and_report(int argc, const char* const* argv) {
    RunProcess p;
    p.program = program_name(argc, argv);
    try {
        return run_command_line(p, argc, argv);
    } catch (const UsageProblems& e) {
        // Found at the door or by the output checks: nothing was written.
        if (p.json_kind.empty()) p.json_kind = e.json_kind();
        if (!p.report_path) p.report_path = e.report();
        std::fflush(stdout);
        std::fputs(usage_text(p.program).c_str(), stderr);
        std::fprintf(stderr, "%s\n", e.diagnostic());
        return p.finish_failed(2, e.diagnostic());
    } catch (const OutputCollision& e) {
        tell(p.ctx, e);
        // A report that is one of the two files is not written: it would
        // replace the file the run protected.
        if (p.report_path && (same_file(*p.report_path, e.output()) || same_file(*p.report_path, e.other())))
            p.report_path.reset();
        return p.finish_failed(2, e.message());
    } catch (const Error& e) {
        tell(p.ctx, e);
        // --verify, --info and --checkpartition print their report before a
        // failed check ends the run.
        if (e.kind() == ErrorKind::reported &&
            (p.stdout_is_report || (!p.json_kind.empty() && p.json_kind == json_document_kind(Flow::whole_flash_check))))
            p.json_kind.clear();
        return p.finish_failed(1, e.message());
    } catch (const RunExit& e) {
        std::fflush(stdout);
        if (*e.diagnostic()) std::fprintf(stderr, "%s\n", e.diagnostic());
        return e.status() == 0 ? 0 : p.finish_failed(e.status(), e.diagnostic());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "qmpost: %s\n", e.what());
        return p.finish_failed(1, e.what());
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "qmpost: unexpected failure\n");
        return p.finish_failed(1, "unexpected failure");
    }
}

}  // namespace qm
