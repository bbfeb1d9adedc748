/*
 * Runs the whole-flash check for one chip and reports on it. A FlashImageChecker dumps and checks
 * the image, its report lines go to the log, and a warning names any signed parts that have no
 * anchor. With --format json the report becomes one document. The outcome is recorded in the run
 * record before a failure ends the run.
 */
#include "driver/checkpartition_flow.h"

#include <fmt/format.h>

#include "driver/report_render.h"
#include "driver/checking_inputs.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/run_record.h"

namespace qm {

namespace {

// A missing trust value means the entry is not signed.
std::string trust_name(const std::optional<Trust>& t) {
    if (!t) return "not_signed";
    return *t == Trust::anchored ? "anchored" : *t == Trust::mismatch ? "mismatch" : "no_anchor";
}

}  // namespace

std::string checkpartition_report_json(const FlashCheckReport& report, const std::string& file, const Chip& chip) {
    using json = nlohmann::ordered_json;
    json entries = json::array(), checks = json::array(), failed = json::array();
    for (const FlashEntryReport& e : report.entries) {
        entries.push_back({{"name", e.name},
                           {"offset", e.offset},
                           {"passed", e.passed()},
                           {"trust", trust_name(e.trust)},
                           {"checks", checks_json(e.checks)}});
        // The flat check list copies each entry's checks and tags every one with its entry's name.
        for (const VerifyCheck& c : e.checks) {
            json one = check_json(c);
            one["entry"] = e.name;
            checks.push_back(std::move(one));
        }
    }
    for (const std::string& f : report.failed()) failed.push_back(f);
    // The signed parts together: anchored only when each of them is.
    std::string trust = "not_signed";
    // mismatch overrides everything, and no_anchor overrides anchored. Entries anchored then
    // no_anchor give "no_anchor", and no_anchor then anchored also stays "no_anchor".
    for (const FlashEntryReport& e : report.entries) {
        if (!e.trust) continue;
        if (*e.trust == Trust::mismatch) trust = "mismatch";
        else if (*e.trust == Trust::no_anchor && trust != "mismatch") trust = "no_anchor";
        else if (trust == "not_signed") trust = "anchored";
    }
    json doc = document_head("checkpartition");
    doc.update({{"file", file},
                {"chip", std::string(chip.name)},
                {"passed", report.passed},
                {"trust", trust},
                {"verdict", report.verdict()},
                {"failed", failed},
                {"entries", entries},
                {"checks", checks}});
    return doc.dump(2) + "\n";
}

void log_flash_check(Context& ctx, const FlashCheckReport& report) {
    for (const LogLine& line : report.lines) ctx.line(line);
}

void run_checkpartition_flow(Context& ctx, const Chip& chip, const InspectSettings& settings, const Config& config,
                             const std::string& outdir) {
    FlashImageChecker checker(chip);
    checker.set_output_dir(outdir);
    checker.set_outputs(ctx.outputs());
    RunAnchors anchors(settings, config, ctx.outputs(), "checkpartition");
    // Anchors are built only when one was given; otherwise the checker runs with none set.
    if (anchors.any()) checker.set_anchors(anchors.for_chip(chip));
    // dump_partition writes the parts into the output directory and returns whether the whole
    // check passed.
    const bool passed = checker.dump_partition(settings.path);
    const FlashCheckReport& report = checker.report();
    log_flash_check(ctx, report);
    // A sound table keeps its status 0 without an anchor, as it always had,
    // but says that its signed parts are not anchored.
    const std::vector<std::string> open = report.not_anchored();
    if (passed && !open.empty()) {
        std::string names;
        for (const std::string& n : open) names += (names.empty() ? "" : ", ") + n;
        ctx.info("[Warning] Not anchored: {} signed, but no trust anchor was given (--trust_publickey, --trust_pkhash or "
                 "--trust_efuse)",
                 names + (open.size() == 1 ? " is" : " are"));
    }
    if (settings.format == ReportFormat::json) print_report(checkpartition_report_json(report, settings.path, chip));
    // This is recorded before the failure below ends the run, so a failed check still reaches the
    // run record.
    ctx.recorder().check({"whole-flash check", settings.path, std::string(chip.name), passed, report.check_count(), report.failed()});
    if (!passed) fail_reported("the whole-flash check failed: " + report.verdict().substr(6));
}

}  // namespace qm
