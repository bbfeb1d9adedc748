#!/usr/bin/env bash
# Cross-builds qmpost.exe for 64-bit Windows (one static file) into build-win/
# and, unless --no-test is given, runs the Wine tests
# (tests/windows/run_wine_tests.sh; they compare with the Linux build in
# build/, which is built when missing).
#   1. the MinGW-w64 libraries (scripts/build_mingw_deps.sh; an existing,
#      complete prefix is reused);
#   2. build-win/qmpost.exe and build-win/tests/windows/test_windows.exe;
#   3. the Wine tests.
# Usage: scripts/build_windows.sh [--no-test]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QMPOST_MINGW_PREFIX=${QMPOST_MINGW_PREFIX:-$HOME/.cache/qmpost-mingw}
. "$ROOT/scripts/windows_packages.sh"
ensure_windows_packages

"$ROOT/scripts/build_mingw_deps.sh" "$QMPOST_MINGW_PREFIX"

start=$(date +%s)
cmake -S "$ROOT" -B "$ROOT/build-win" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DQMPOST_MINGW_PREFIX="$QMPOST_MINGW_PREFIX" >/dev/null
cmake --build "$ROOT/build-win" -j"${QMPOST_JOBS:-2}"
x86_64-w64-mingw32-strip "$ROOT/build-win/qmpost.exe"
echo "== build-win/qmpost.exe: $(wc -c <"$ROOT/build-win/qmpost.exe") bytes, built in $(($(date +%s) - start)) s"
if x86_64-w64-mingw32-objdump -p "$ROOT/build-win/qmpost.exe" | grep 'DLL Name' |
    grep -viE 'kernel32|msvcrt|advapi32|user32|ws2_32|crypt32|bcrypt|shell32|gdi32'; then
    echo "qmpost.exe needs a DLL that Windows does not ship (above)" >&2
    exit 1
fi

[ "${1:-}" = "--no-test" ] && exit 0
if [ ! -x "$ROOT/build/qmpost" ]; then
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$ROOT/build" --target qmpost -j"${QMPOST_JOBS:-2}"
fi
"$ROOT/tests/windows/run_wine_tests.sh" "$ROOT/build-win" "$ROOT/build/qmpost"
