#pragma once
// Runs one library step the way the driver would: its log lines are kept in
// memory, and an Error it throws is told as its kind asks (a red or plain log
// line, or a diagnostic) and turns into status 1.
#include <string>

#include "libs/core/error.h"
#include "libs/core/log.h"
#include "support/test_log.h"

namespace qmtest {

struct StepOutcome {
    int status = 0;          // 0 when the step returned, 1 when it threw an Error
    std::string log;         // log lines without stamps, '\n' between them
    std::string out;         // the stamped lines as the console shows them, each with its line end
    std::string diagnostic;  // the diagnostic of an ErrorKind::diagnostic error
};

template <typename Step>
StepOutcome run_step(Step&& step) {
    StepOutcome outcome;
    CapturedLog log;
    TestContext told;
    try {
        step();
    } catch (const qm::Error& e) {
        outcome.status = 1;
        switch (e.kind()) {
            case qm::ErrorKind::error_line: told.error("{}", e.message()); break;
            case qm::ErrorKind::log_line: told.info("{}", e.message()); break;
            case qm::ErrorKind::diagnostic: outcome.diagnostic = e.message(); break;
            case qm::ErrorKind::reported: break;
        }
        if (!e.hint().empty()) told.info("{}", e.hint());
    }
    outcome.log = log.text();
    for (const std::string& line : log.lines()) outcome.out += line + '\n';
    return outcome;
}

}  // namespace qmtest
