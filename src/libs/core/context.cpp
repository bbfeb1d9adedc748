#include "libs/core/context.h"

#include "libs/core/log.h"

namespace qm {

namespace {
RunRecorder& no_recorder() {
    static RunRecorder none;  // keeps nothing
    return none;
}
}  // namespace

LogContext::LogContext() : recorder_(&no_recorder()) {}

void LogContext::line(LineKind kind, std::string_view message) {
    log::write(std::string(message), kind == LineKind::error, kind == LineKind::notice);
}

}  // namespace qm
