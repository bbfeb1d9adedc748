// Process entry: platform check, configuration, one run, exit status.
#include <cstdio>
#include <exception>

#include "driver/run.h"
#include "libs/core/config.h"
#include "libs/core/errors.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (!qm::platform::is_supported()) {
        // Plain text, no time stamp: the log is not set up for this system.
        std::printf("Unknown platform:  %s\n", qm::platform::system_name().c_str());
        return 1;
    }
    try {
        qm::load_config(qm::platform::executable_path(argc > 0 ? argv[0] : nullptr));
        qm::run(argc, argv);
        std::fflush(stdout);
        return 0;
    } catch (const qm::RunExit& e) {
        std::fflush(stdout);
        if (*e.diagnostic()) std::fprintf(stderr, "%s\n", e.diagnostic());
        return e.status();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "qmpost: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "qmpost: unexpected failure\n");
        return 1;
    }
}
