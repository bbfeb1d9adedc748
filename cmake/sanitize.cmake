# Initial cache of the sanitizer build (cmake -C cmake/sanitize.cmake): clang
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets'
# coverage instrumentation, so that one build serves both the whole test suite
# (.ci/run) and the libFuzzer targets (tests/fuzz/run_fuzz.sh). Debug: the
# assertions stay on, and -O0 (at -O1 and -O2 clang's instrumented frames are
# larger, and the parser's deepest nesting no longer fits an 8 MiB stack,
# which at -O0 it does). clang 16: the
# first that compiles the C++20 that g++ 12 takes (a lambda that captures a
# structured binding, an aggregate made with parentheses).
set(CMAKE_C_COMPILER clang-16 CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE Debug CACHE STRING "")
set(QMPOST_FUZZ ON CACHE BOOL "")
