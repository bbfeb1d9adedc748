#pragma once
// How the driver ends a run early with a status of its own choosing: the help
// (status 0) and command-line usage errors (status 2). Libraries never use it;
// they throw qm::Error and the driver turns that into status 1.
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

}  // namespace qm
