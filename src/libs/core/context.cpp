/*
 * Forwards each context line to the log, marking its error and notice kinds.
 */
#include "libs/core/context.h"

#include "libs/core/log.h"

namespace qm {

void LogContext::line(LineKind kind, std::string_view message) {
    log_.write(std::string(message), kind == LineKind::error, kind == LineKind::notice);
}

}  // namespace qm
