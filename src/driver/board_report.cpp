/*
 * Sends a size check's measurements to the run record and its lines to the log, then returns
 * whether the file fits.
 */
#include "driver/board_report.h"

namespace qm {

bool tell_size_check(Context& ctx, const SizeCheckReport& report) {
    for (const SizeCheckRecord& measured : report.measured) ctx.recorder().size_check(measured);
    for (const LogLine& line : report.lines) ctx.line(line);
    return report.fits;
}

}  // namespace qm
