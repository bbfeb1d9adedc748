/*
 * Keeps what a run did, storing every path in the form shown_path gives so one file has one name,
 * and reports a step left by an exception. Written files and efuse updates are merged by that
 * path; other records are appended in call order.
 */
#include "libs/core/run_record.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace qm {

// Example: with cwd /w, /w/out/a.bin shows as out/a.bin and /tmp/x stays /tmp/x; failing to
// resolve falls back to the normalized path as given.
std::string shown_path(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return path.lexically_normal().string();
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return absolute.string();
    const std::filesystem::path relative = absolute.lexically_proximate(cwd);
    if (relative.empty() || *relative.begin() == "..") return absolute.string();
    return relative.string();
}

// Counting exceptions already in flight means a step built during another unwind reports only an
// exception thrown in its own lifetime.
RunStep::RunStep(RunRecorder& recorder, std::string name)
    : recorder_(recorder), name_(std::move(name)), exceptions_(std::uncaught_exceptions()) {}

RunStep::~RunStep() {
    if (std::uncaught_exceptions() > exceptions_) recorder_.step_failed(name_);
}

void RunRecord::image(const ImageRecord& r) {
    images.push_back(r);
    images.back().path = shown_path(r.path);
}

void RunRecord::size_check(const SizeCheckRecord& r) {
    size_checks.push_back(r);
    size_checks.back().file = shown_path(r.file);
}

void RunRecord::efuse(const EfuseRecord& r) {
    const std::string path = shown_path(r.path);
    // Items already listed for this file are skipped, so order is kept.
    for (EfuseRecord& e : efuse_updates)
        if (e.path == path) {
            for (const std::string& item : r.sets)
                if (std::find(e.sets.begin(), e.sets.end(), item) == e.sets.end()) e.sets.push_back(item);
            return;
        }
    efuse_updates.push_back({path, r.sets});
}

void RunRecord::check(const CheckRecord& r) {
    checks.push_back(r);
    checks.back().file = shown_path(r.file);
}

void RunRecord::file_written(const std::filesystem::path& path, uint64_t size) {
    const std::string text = shown_path(path);
    for (FileRecord& f : files)
        if (f.path == text) {
            f.size = size;
            return;
        }
    files.push_back({text, size});
}

void RunRecord::file_removed(const std::filesystem::path& path) {
    const std::string text = shown_path(path);
    std::erase_if(files, [&](const FileRecord& f) { return f.path == text; });
}

void RunRecord::step_failed(std::string_view name) {
    // Steps unwind innermost first, so the first name reported is kept.
    if (!failed_step) failed_step = std::string(name);
}

}  // namespace qm
