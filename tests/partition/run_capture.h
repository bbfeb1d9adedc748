#pragma once
// Runs a step in-process and captures what it logs and how it ended.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libs/core/errors.h"

namespace qmtest {

struct StepResult {
    int status = 0;          // RunExit status, 0 when the step returned
    std::string out;         // everything logged on standard output
    std::string diagnostic;  // RunExit diagnostic
};

inline StepResult run_step(const std::function<void()>& step) {
    StepResult r;
    testing::internal::CaptureStdout();
    try {
        step();
    } catch (const qm::RunExit& e) {
        r.status = e.status();
        r.diagnostic = e.diagnostic();
    } catch (...) {
        r.out = testing::internal::GetCapturedStdout();
        throw;
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

}  // namespace qmtest
