// Process entry: platform check, one run, exit status.
#include <cstdio>

#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (!qm::platform::is_supported()) {
        // Plain text, no time stamp: the log is not set up for this system.
        std::printf("Unknown platform:  %s\n", qm::platform::system_name().c_str());
        return 1;
    }
    return qm::run_and_report(argc, argv);
}
