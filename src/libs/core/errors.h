#pragma once
// Transitional: code not yet moved to qm::Error (error.h) still ends the run
// through RunExit. Goes away once every library throws qm::Error.
#include "libs/core/error.h"

namespace qm {

class RunExit : public std::runtime_error {
public:
    explicit RunExit(int status, std::string diagnostic = {})
        : std::runtime_error(diagnostic), status_(status) {}
    int status() const noexcept { return status_; }
    const char* diagnostic() const noexcept { return what(); }

private:
    int status_;
};

[[noreturn]] inline void stop_run(int status) { throw RunExit(status); }

}  // namespace qm
