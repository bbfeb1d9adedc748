// Process entry: platform check, one run, exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/run.h"
#include "platform/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifndef _WIN32
#include <openssl/crypto.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Image-sized buffers always get pages of their own, given back when freed:
    // left to itself the allocator would keep a freed image copy for the next
    // one, and the peak memory would count both.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
#ifndef _WIN32
    // OpenSSL's own clean-up at exit only frees what the process is about to
    // give back whole (a tenth of a millisecond or more of every run); the first
    // call into OpenSSL decides it, so it is made here.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
#endif
    if (!qm::platform::is_supported()) {
        // Plain text, no time stamp: the log is not set up for this system.
        std::printf("Unknown platform:  %s\n", qm::platform::system_name().c_str());
        return 1;
    }
    const std::vector<std::string> args = qm::platform::utf8_arguments(argc, argv);
    std::vector<const char*> arg_ptrs;
    for (const std::string& a : args) arg_ptrs.push_back(a.c_str());
    arg_ptrs.push_back(nullptr);
    return qm::run_and_report(static_cast<int>(args.size()), arg_ptrs.data());
}
