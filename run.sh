#!/usr/bin/env bash
# Builds qmpost if needed and runs it with the given options. Without options
# it runs the bundled example (or shows the help when there is none).
# Paths in the options are taken relative to the current directory.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$ROOT/scripts/packages.sh"
ensure_packages

if [ ! -f "$ROOT/build/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >&2
fi
# Build output goes to standard error so that standard output is qmpost's log.
cmake --build "$ROOT/build" --target qmpost -j2 >&2

if [ $# -eq 0 ]; then
    if [ -f "$ROOT/examples/run_example.sh" ]; then
        QMPOST="$ROOT/build/qmpost" exec sh "$ROOT/examples/run_example.sh"
    fi
    exec "$ROOT/build/qmpost" --help
fi
exec "$ROOT/build/qmpost" "$@"
