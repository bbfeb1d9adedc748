/*
 * Turns what a run recorded into what the user sees besides log lines. It picks the log's colour
 * from the --color choice, whether standard output is a terminal and NO_COLOR, and builds the
 * version text from version calls made at run time. The summary walks the RunRecord's lists and
 * formats one line per entry. The JSON report is built from the same record plus the RunOutcome
 * and is written through write_text_file_atomic. The xz progress callback keeps its last shown
 * percent in its own captured state, so each image gets a fresh counter.
 */
#include "driver/run_report.h"

#include <fmt/format.h>
#include <lzma.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "driver/report_render.h"
#include "driver/version.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "platform/platform.h"

namespace qm {

bool colour_wanted(ColourChoice choice, bool stdout_is_terminal, const char* no_color) {
    switch (choice) {
        case ColourChoice::always: return true;
        case ColourChoice::never: return false;
        case ColourChoice::automatic: break;
    }
    // Only the automatic choice reaches here. NO_COLOR set to an empty string counts as unset, so
    // NO_COLOR= keeps colour on a terminal, while any non-empty value such as "1" turns it off.
    return stdout_is_terminal && (no_color == nullptr || *no_color == '\0');
}

void apply_output_settings(Log& log, const OutputSettings& settings) {
    // std::getenv gives nullptr when NO_COLOR is unset, which colour_wanted treats like an empty
    // value.
    log.set_colour(colour_wanted(settings.colour, platform::stdout_is_terminal(), std::getenv("NO_COLOR")));
    log.set_quiet(settings.quiet);
}

std::string version_text() {
    return fmt::format("qmpost {}\n{}\nliblzma {}\nzlib {}\n", kVersion, OpenSSL_version(OPENSSL_VERSION),
                       lzma_version_string(), zlibVersion());
}

namespace {

std::string signature_text(const ImageRecord& image) {
    // An empty signature field is how the record marks an unsigned image; otherwise the key source
    // follows in parentheses.
    if (image.signature.empty()) return "not signed";
    return fmt::format("signed {} ({})", image.signature, image.key_source);
}

std::string room_text(const SizeCheckRecord& c) {
    // fits() picks the order of the subtraction so the shown difference is the positive one: size
    // 900 and limit 1024 give "900 of 1024 bytes, 124 left", and size 1100 gives "1100 of 1024
    // bytes, 76 over".
    if (c.fits()) return fmt::format("{} of {} bytes, {} left", c.size, c.limit, c.limit - c.size);
    return fmt::format("{} of {} bytes, {} over", c.size, c.limit, c.size - c.limit);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    // ["a", "b"] gives "a, b"; an empty list gives "nothing", so an efuse update that sets no
    // field still reads as a sentence.
    return out.empty() ? "nothing" : out;
}

std::string check_result_text(const CheckRecord& c) {
    // The check count is added only when positive, and the failed names only when there are any.
    // For example, failed with 5 checks and ["hash"] gives "FAILED, 5 checks (failed: hash)".
    std::string text = c.passed ? "passed" : "FAILED";
    if (c.checks > 0) text += fmt::format(", {} checks", c.checks);
    if (!c.failed.empty()) text += fmt::format(" (failed: {})", joined(c.failed));
    return text;
}

}  // namespace

// The sections come out in this fixed order, each in the record's own order: images, size checks,
// checks, efuse updates, files written.
std::vector<std::string> summary_lines(const RunRecord& record) {
    std::vector<std::string> lines;
    for (const ImageRecord& image : record.images)
        lines.push_back(fmt::format("  image {}: {}, {} image, {}, {}, hash {}", image.path, image.chip,
                                    image.flash ? "flash" : "RAM", signature_text(image),
                                    image.encryption.empty() ? std::string("not encrypted") : fmt::format("encrypted {}", image.encryption),
                                    image.hash));
    for (const SizeCheckRecord& check : record.size_checks)
        lines.push_back(fmt::format("  size check {}: {} {}", check.partition, check.file, room_text(check)));
    for (const CheckRecord& check : record.checks)
        lines.push_back(fmt::format("  {} {}: {}, {}", check.kind, check.file, check.chip, check_result_text(check)));
    for (const EfuseRecord& efuse : record.efuse_updates)
        lines.push_back(fmt::format("  efuse {}: sets {}", efuse.path, joined(efuse.sets)));
    for (const FileRecord& file : record.files)
        lines.push_back(fmt::format("  wrote {} ({} bytes)", file.path, file.size));
    return lines;
}

void log_summary(Context& ctx, const RunRecord& record) {
    ctx.notice("Summary:");
    for (const std::string& line : summary_lines(record)) ctx.notice("{}", line);
}

void log_failed_step(Context& ctx, const RunOutcome& outcome) {
    // A run that failed before any step was recorded is reported as failing at "start of the run".
    ctx.notice("Failed step: {}", outcome.failed_step.value_or("start of the run"));
}

nlohmann::ordered_json report_json(const RunRecord& record, const RunOutcome& outcome) {
    using json = nlohmann::ordered_json;
    json report = document_head("report");
    report.update({{"report_version", kReportVersion},
                   {"status", outcome.status == 0 ? "ok" : "failed"},
                   {"exit_status", outcome.status},
                   {"passed", outcome.status == 0}});
    // On success "error" is JSON null; on failure it holds the message and the failed step, with
    // the same fallback as log_failed_step.
    report["error"] = outcome.status == 0 ? json(nullptr)
                                          : json{{"message", outcome.error},
                                                 {"step", outcome.failed_step.value_or("start of the run")}};
    json images = json::array();
    for (const ImageRecord& i : record.images) {
        json image = {{"path", i.path}, {"chip", i.chip}, {"kind", i.flash ? "flash" : "ram"},
                      {"signed", !i.signature.empty()}, {"encrypted", !i.encryption.empty()}, {"hash", i.hash}};
        // These three keys are always written, as null when unset, so every image entry has the
        // same shape whether or not it is signed or encrypted.
        image["signature"] = i.signature.empty() ? json(nullptr) : json(i.signature);
        image["key_source"] = i.signature.empty() ? json(nullptr) : json(i.key_source);
        image["encryption"] = i.encryption.empty() ? json(nullptr) : json(i.encryption);
        images.push_back(std::move(image));
    }
    report["images"] = std::move(images);
    json checks = json::array();
    for (const SizeCheckRecord& c : record.size_checks)
        checks.push_back({{"partition", c.partition}, {"file", c.file}, {"size", c.size}, {"limit", c.limit},
                          {"fits", c.fits()},
                          {"room", static_cast<int64_t>(c.limit) - static_cast<int64_t>(c.size)}});
    report["size_checks"] = std::move(checks);
    json efuse = json::array();
    for (const EfuseRecord& e : record.efuse_updates) efuse.push_back({{"path", e.path}, {"sets", e.sets}});
    report["efuse"] = std::move(efuse);
    json checks_run = json::array();
    for (const CheckRecord& c : record.checks)
        checks_run.push_back({{"id", c.kind}, {"status", c.passed ? "pass" : "fail"}, {"kind", c.kind}, {"file", c.file}, {"chip", c.chip}, {"passed", c.passed},
                              {"checks", c.checks}, {"failed", c.failed}});
    report["checks"] = std::move(checks_run);
    // A failed run leaves its outputs untouched unless its flow kept them.
    json files = json::array();
    // The files list stays empty on a failed run unless the record says the outputs were kept.
    if (outcome.status == 0 || record.outputs_kept)
        for (const FileRecord& f : record.files) files.push_back({{"path", f.path}, {"size", f.size}});
    report["files"] = std::move(files);
    return report;
}

void write_report(OutputBatch* outputs, const std::string& path, const RunRecord& record, const RunOutcome& outcome) {
    // dump(2) indents by two spaces, and the added newline ends the file with a line break.
    write_text_file_atomic(outputs, path, report_json(record, outcome).dump(2) + "\n");
}

XzProgress xz_progress_on_terminal(const std::string& image) {
    // An empty callback means no progress is drawn when standard error is not a terminal.
    if (!platform::stderr_is_terminal()) return {};
    // last starts at -1, which no real percent equals, so the first call on a large stream always
    // draws.
    return [image, last = -1](uint64_t done, uint64_t total) mutable {
        // Streams of 4 MiB or less draw nothing at all.
        if (total <= kProgressFromBytes) return;
        // Integer percent: done 3 MiB of total 8 MiB gives 37.
        const int percent = static_cast<int>(done * 100 / total);
        // The line is redrawn only when the whole percent changes, so at most about a hundred
        // writes go to standard error per image.
        if (percent == last) return;
        last = percent;
        // The leading carriage return puts the cursor back at the start of the line so each update
        // overwrites the last one; total is shown in MiB (divided by 2^20).
        std::fprintf(stderr, "\rxz %s: %3d%% of %.1f MiB", image.c_str(), percent,
                     static_cast<double>(total) / (1 << 20));
        // Once the stream is complete, the newline leaves the final 100% line in place so later
        // output starts on its own line.
        if (done == total) std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

}  // namespace qm
