# Initial cache of the sanitizer build (cmake -C cmake/sanitize.cmake): clang
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets'
# coverage instrumentation, so that one build serves both the whole test suite
# (.ci/run) and the libFuzzer targets (tests/fuzz/run_fuzz.sh). Assertions stay
# on; -O1 keeps the instrumented code fast enough to fuzz.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_BUILD_TYPE Debug CACHE STRING "")
set(CMAKE_C_FLAGS_DEBUG "-g -O1" CACHE STRING "")
set(CMAKE_CXX_FLAGS_DEBUG "-g -O1" CACHE STRING "")
set(QMPOST_FUZZ ON CACHE BOOL "")
