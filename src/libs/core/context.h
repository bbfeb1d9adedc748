#pragma once
// What a library is handed to tell while it works: the log lines of its
// progress and the facts for the run record. The driver makes one per run and
// passes it down; a library never reaches for a log or a recorder itself, and
// a test hands in one that keeps everything in memory.
//
//   void place_rf_params(Context& ctx, ...) {
//       ctx.info("Create dts for {}", image_file);
//       ctx.recorder().file_written(path, size);
//   }
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/log.h"
#include "libs/core/run_record.h"

namespace qm {

class OutputBatch;

enum class LineKind {
    info,    // a plain line
    error,   // a red line
    notice,  // a plain line that quiet mode keeps
};

// A line a library hands back in a report, for the driver to tell.
struct LogLine {
    LineKind kind = LineKind::info;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

class Context {
public:
    virtual ~Context() = default;
    // One log line's message, its time stamp and replacements still to come.
    virtual void line(LineKind kind, std::string_view message) = 0;
    virtual RunRecorder& recorder() = 0;
    // The run's output batch (core/file_io.h) the library's reads and writes
    // go through; null: none (a test, a tool), files are read and renamed
    // into place at once.
    virtual OutputBatch* outputs() { return nullptr; }

    void line(const LogLine& l) { line(l.kind, l.text); }

    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        line(LineKind::info, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        line(LineKind::error, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) {
        line(LineKind::notice, fmt::format(format, std::forward<Args>(args)...));
    }
};

// The context of a run: lines to `log`, facts to `recorder` (without one,
// the facts go nowhere: a test, a tool), files through `outputs`.
class LogContext final : public Context {
public:
    explicit LogContext(Log& log) : log_(log), recorder_(&none_) {}
    LogContext(Log& log, RunRecorder& recorder, OutputBatch* outputs = nullptr)
        : log_(log), recorder_(&recorder), outputs_(outputs) {}
    LogContext(const LogContext&) = delete;
    LogContext& operator=(const LogContext&) = delete;
    using Context::line;
    void line(LineKind kind, std::string_view message) override;
    RunRecorder& recorder() override { return *recorder_; }
    OutputBatch* outputs() override { return outputs_; }
    // The batch the run opens once its log is set up.
    void set_outputs(OutputBatch* outputs) { outputs_ = outputs; }

private:
    Log& log_;
    RunRecorder none_;
    RunRecorder* recorder_;
    OutputBatch* outputs_ = nullptr;
};

// A context that keeps the lines it is told, to be told later or looked at
// (a step whose lines are said again, a test); facts go nowhere.
class LineBuffer final : public Context {
public:
    using Context::line;
    void line(LineKind kind, std::string_view message) override { lines.push_back({kind, std::string(message)}); }
    RunRecorder& recorder() override { return none_; }
    // Tells the kept lines to `to`, in order.
    void tell(Context& to) const {
        for (const LogLine& l : lines) to.line(l);
    }

    std::vector<LogLine> lines;

private:
    RunRecorder none_;
};

}  // namespace qm
