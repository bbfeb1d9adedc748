#include "libs/core/context.h"

#include "libs/core/log.h"

namespace qm {

namespace {

// The recorder the driver installed for the run (run_record.h), reached
// through the record:: functions.
class InstalledRecorder final : public RunRecorder {
public:
    void image(const ImageRecord& r) override { record::image(r); }
    void file_written(const std::filesystem::path& p, uint64_t size) override { record::file_written(p, size); }
    void file_removed(const std::filesystem::path& p) override { record::file_removed(p); }
    void size_check(const SizeCheckRecord& r) override { record::size_check(r); }
    void efuse(const EfuseRecord& r) override { record::efuse(r); }
    void check(const CheckRecord& r) override { record::check(r); }
    void outputs_committed() override { record::outputs_committed(); }
};

RunRecorder& installed_recorder() {
    static InstalledRecorder recorder;  // holds nothing itself
    return recorder;
}

}  // namespace

LogContext::LogContext() : recorder_(&installed_recorder()) {}

void LogContext::line(LineKind kind, std::string_view message) {
    log::write(std::string(message), kind == LineKind::error, kind == LineKind::notice);
}

}  // namespace qm
