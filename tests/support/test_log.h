#pragma once
// Where a library test's log lines go. The libraries write through the
// context they are handed; a test hands them a TestContext, whose lines go to
// the CapturedLog alive at the time each is written (run_step makes one), or
// to the console when there is none. This routing belongs to the tests alone.
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/context.h"
#include "libs/core/log.h"

namespace qmtest {

// A MemoryLog that takes the test's lines while it lives.
class CapturedLog : public qm::MemoryLog {
public:
    CapturedLog() : previous_(std::exchange(current(), this)) {}
    ~CapturedLog() { current() = previous_; }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    static qm::Log*& current() {
        static qm::Log* log = nullptr;
        return log;
    }

private:
    qm::Log* previous_;
};

inline qm::Log& test_log() {
    static qm::ConsoleSink console;
    static qm::Log console_log(console);
    qm::Log* captured = CapturedLog::current();
    return captured ? *captured : console_log;
}

// A context for library calls in tests: lines to the test's log, facts to
// `recorder` (nowhere without one).
class TestContext final : public qm::Context {
public:
    TestContext() = default;
    explicit TestContext(qm::RunRecorder& recorder) : recorder_(&recorder) {}
    TestContext(const TestContext&) = delete;
    TestContext& operator=(const TestContext&) = delete;
    using qm::Context::line;
    void line(qm::LineKind kind, std::string_view message) override {
        test_log().write(std::string(message), kind == qm::LineKind::error, kind == qm::LineKind::notice);
    }
    qm::RunRecorder& recorder() override { return *recorder_; }

private:
    qm::RunRecorder none_;
    qm::RunRecorder* recorder_ = &none_;
};

}  // namespace qmtest
