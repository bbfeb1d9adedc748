#!/usr/bin/env bash
# Builds qmpost and its tests (Release, build/) and runs the whole suite.
# Extra arguments go to ctest, e.g. ./test.sh -R Cli
# QMPOST_JOBS: compile jobs and tests run at the same time (default 2).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$ROOT/scripts/packages.sh"
ensure_packages

JOBS=${QMPOST_JOBS:-2}
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$ROOT/build" -j"$JOBS"
ctest --test-dir "$ROOT/build" -j"$JOBS" --output-on-failure "$@"
