#pragma once
// How the driver ends a run early with a status of its own choosing: the help
// (status 0) and command-line usage errors (status 2). Libraries never use it;
// they throw qm::Error and the driver turns that into status 1.
#include <optional>
#include <stdexcept>
#include <string>

namespace qm {

class RunExit : public std::runtime_error {
public:
    // `diagnostic` is printed on standard error; empty when there is nothing to add.
    explicit RunExit(int status, std::string diagnostic = {}) : std::runtime_error(diagnostic), status_(status) {}
    int status() const noexcept { return status_; }
    const char* diagnostic() const noexcept { return what(); }

private:
    int status_;
};

// Usage problems found at the door (status 2): one "qmpost: error: ..." line
// each; the usage lines are shown before them.
// With `json_kind` set (--format json was asked for), the problems also go
// into the one JSON document standard output holds.
// `report` is the --report file, when it can be written without harm.
class UsageProblems : public RunExit {
public:
    explicit UsageProblems(std::string lines, std::string json_kind = {}, std::optional<std::string> report = {})
        : RunExit(2, std::move(lines)), json_kind_(std::move(json_kind)), report_(std::move(report)) {}
    const std::string& json_kind() const noexcept { return json_kind_; }
    const std::optional<std::string>& report() const noexcept { return report_; }

private:
    std::string json_kind_;
    std::optional<std::string> report_;
};

}  // namespace qm
