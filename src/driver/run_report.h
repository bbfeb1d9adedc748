#pragma once
// How a run talks besides its log lines: colour and quiet mode of the log,
// --version, the summary that ends a run, the JSON report (--report) and the
// xz progress line on a terminal. The libraries only tell facts to the
// RunRecord (libs/core/run_record.h); everything shown is made here.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "libs/core/context.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "libs/formats/ota_package.h"

namespace qm {

// Colour is on when asked for, or when automatic, standard output is a
// terminal and NO_COLOR is unset or empty.
bool colour_wanted(ColourChoice choice, bool stdout_is_terminal, const char* no_color);
// Sets the log's colour and quiet mode for the run.
void apply_output_settings(Log& log, const OutputSettings& settings);

// "qmpost v1.5.0" and the versions of the libraries linked, read at run time.
std::string version_text();

// The summary of a successful run, one line each, in the order: images,
// size checks, checks of finished files (verify, whole-flash), efuse updates,
// files written.
std::vector<std::string> summary_lines(const RunRecord& record);
// Logs "Summary:" and the summary lines (kept in quiet mode).
void log_summary(Context& ctx, const RunRecord& record);

// How the run ended, for the report and the last line of a failed run.
struct RunOutcome {
    int status = 0;
    std::string error;                       // the error told, "" when none
    std::optional<std::string> failed_step;  // the step that failed
};
// Logs the line naming the step that failed.
void log_failed_step(Context& ctx, const RunOutcome& outcome);

inline constexpr int kReportVersion = 1;
nlohmann::ordered_json report_json(const RunRecord& record, const RunOutcome& outcome);
// Writes the report atomically (a failure to write it is an Error).
void write_report(OutputBatch* outputs, const std::string& path, const RunRecord& record, const RunOutcome& outcome);

// A progress callback for the xz stream of `image`: a line on standard error,
// rewritten in place, when standard error is a terminal and the image is
// larger than kProgressFromBytes; nothing otherwise.
inline constexpr uint64_t kProgressFromBytes = uint64_t{4} << 20;
XzProgress xz_progress_on_terminal(const std::string& image);

}  // namespace qm
