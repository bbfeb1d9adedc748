#!/usr/bin/env bash
# Builds qmpost and its tests (Release, build/) and runs the whole suite.
# Extra arguments go to ctest, e.g. ./test.sh -R Cli
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$ROOT/scripts/packages.sh"
ensure_packages

cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$ROOT/build" -j2
ctest --test-dir "$ROOT/build" --output-on-failure "$@"
