#!/usr/bin/env bash
# Runs the Windows build (build-win/) under Wine:
#   1. the Windows platform tests (test_windows.exe);
#   2. the bundled example through qmpost.exe, every file byte for byte equal
#      to the Linux build's;
#   3. the image flow with Windows paths: C:\fw\app.bin (drive letter and
#      backslashes), and a folder and image whose names are not ASCII, each
#      compared with the Linux build given the same files;
#   4. a refused hardware-token key, and no colour codes in a log written to
#      a file unless --color always asks for them.
# Usage: tests/windows/run_wine_tests.sh [build-win-dir [linux-qmpost]]
# The Wine prefix is $QMPOST_WINEPREFIX, else ~/.cache/qmpost-wine (made on
# the first run, in about 10 s).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_WIN=$(realpath "${1:-$ROOT/build-win}")
LINUX_QMPOST=$(realpath "${2:-$ROOT/build/qmpost}")
WINE=${QMPOST_WINE:-/usr/lib/wine/wine64}
QMPOST_EXE="$BUILD_WIN/qmpost.exe"
export WINEPREFIX=${QMPOST_WINEPREFIX:-$HOME/.cache/qmpost-wine}
export WINEDEBUG=-all
# No Mono or Gecko install dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="

for f in "$QMPOST_EXE" "$BUILD_WIN/tests/windows/test_windows.exe" "$LINUX_QMPOST"; do
    [ -f "$f" ] || { echo "missing: $f (build it first: scripts/build_windows.sh, ./test.sh)" >&2; exit 1; }
done

start=$(date +%s)
mkdir -p "$WINEPREFIX"
"$WINE" cmd.exe /c exit 0 >/dev/null 2>&1 || true  # makes the prefix on the first run
echo "== Wine prefix ready ($WINEPREFIX, $(($(date +%s) - start)) s)"

WORK=$(mktemp -d)
cleanup() {
    rm -rf "$WORK" "$WINEPREFIX/drive_c/fw"
}
trap cleanup EXIT

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# Both trees hold the same files with the same bytes (names included).
same_tree() {
    local what=$1 a=$2 b=$3
    if diff -r "$a" "$b" >"$WORK/diff.txt" 2>&1; then
        echo "   $what: $(find "$a" -type f | wc -l) files, byte for byte equal"
    else
        cat "$WORK/diff.txt" >&2
        fail "$what: the Windows build's files differ from the Linux build's"
    fi
}

# ---- 1. platform tests ----
echo "== Windows platform tests"
"$WINE" "$BUILD_WIN/tests/windows/test_windows.exe" --gtest_brief=1 || fail "test_windows.exe"

# ---- 2. the bundled example ----
echo "== Bundled example: Linux build and qmpost.exe"
printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$WINE" "$QMPOST_EXE" >"$WORK/qmpost-wine"
chmod +x "$WORK/qmpost-wine"
QMPOST="$LINUX_QMPOST" sh "$ROOT/examples/run_example.sh" "$WORK/example-linux" >"$WORK/example-linux.log" 2>&1 ||
    { cat "$WORK/example-linux.log" >&2; fail "example with the Linux build"; }
QMPOST="$WORK/qmpost-wine" sh "$ROOT/examples/run_example.sh" "$WORK/example-win" >"$WORK/example-win.log" 2>&1 ||
    { cat "$WORK/example-win.log" >&2; fail "example with qmpost.exe"; }
same_tree "example" "$WORK/example-linux" "$WORK/example-win"
# The log says the same, but for its time stamps, the CR LF line ends of
# Windows and the folder as each system writes it.
log_text() {  # <log> <folder as the log writes it>
    tr -d '\r' <"$1" | grep '^\[' | sed -e 's/^\[[0-9:.]*\] - //' | D=$2 awk '{ d = ENVIRON["D"]
        while ((i = index($0, d)) > 0) $0 = substr($0, 1, i - 1) "DIR" substr($0, i + length(d)); print }' |
        sed -e 's|DIR\\|DIR/|g'
}
win_dir() { printf 'Z:%s' "$1" | tr / '\\'; }
if diff <(log_text "$WORK/example-linux.log" "$WORK/example-linux") \
        <(log_text "$WORK/example-win.log" "$(win_dir "$WORK/example-win")") >"$WORK/log.diff"; then
    echo "   example: the logs say the same"
else
    cat "$WORK/log.diff" >&2
    fail "example: the log of qmpost.exe differs from the Linux build's"
fi

# ---- 3. Windows paths through the image flow ----
AES_KEY=2b7e151628aed2a6abf7158809cf4f3c
AES_IV=f0f1f2f3f4f5f6f7f8f9fafb00000000
# Copies the example's inputs into $1, its image under the name $2.
example_inputs() {
    mkdir -p "$1"
    cp "$ROOT/examples/app.bin" "$1/$2"
    cp -R "$ROOT/examples/board" "$ROOT/examples/keys" "$1/"
}
# image_flow <folder as the program names it> <image name> <cwd> <program...>
image_flow() {
    local dir=$1 sep=$2 image=$3 cwd=$4
    shift 4
    (cd "$cwd" && "$@" --chipname qm510 --imgfile "$dir$sep$image" --brdcfgdir "${dir}${sep}board" \
        --privatekey "$dir${sep}keys${sep}test_p256_private.pem" --key "$AES_KEY" --iv "$AES_IV")
}

echo "== Image flow: C:\\fw\\app.bin"
rm -rf "$WINEPREFIX/drive_c/fw"
example_inputs "$WINEPREFIX/drive_c/fw" app.bin
example_inputs "$WORK/linux-fw" app.bin
mkdir -p "$WORK/cwd-win" "$WORK/cwd-linux"
image_flow 'C:\fw' '\' app.bin "$WORK/cwd-win" "$WINE" "$QMPOST_EXE" >"$WORK/fw-win.log" 2>&1 ||
    { cat "$WORK/fw-win.log" >&2; fail 'qmpost.exe with C:\fw\app.bin'; }
image_flow "$WORK/linux-fw" / app.bin "$WORK/cwd-linux" "$LINUX_QMPOST" >"$WORK/fw-linux.log" 2>&1 ||
    { cat "$WORK/fw-linux.log" >&2; fail "Linux build with the same files"; }
same_tree 'C:\fw' "$WORK/linux-fw" "$WINEPREFIX/drive_c/fw"
same_tree 'working folder' "$WORK/cwd-linux" "$WORK/cwd-win"

echo "== Image flow: a folder and an image named in UTF-8"
NAME_DIR="fw-ünïcødé-Ωμέγα"
NAME_IMG="äpp-€.bin"
example_inputs "$WORK/win/$NAME_DIR" "$NAME_IMG"
example_inputs "$WORK/linux/$NAME_DIR" "$NAME_IMG"
# The folder as Windows names it: Z: is the root of the Linux tree in Wine.
WIN_DIR=$(win_dir "$WORK/win/$NAME_DIR")
image_flow "$WIN_DIR" '\' "$NAME_IMG" "$WORK/cwd-win" "$WINE" "$QMPOST_EXE" >"$WORK/u-win.log" 2>&1 ||
    { cat "$WORK/u-win.log" >&2; fail "qmpost.exe with $WIN_DIR\\$NAME_IMG"; }
image_flow "$WORK/linux/$NAME_DIR" / "$NAME_IMG" "$WORK/cwd-linux" "$LINUX_QMPOST" >"$WORK/u-linux.log" 2>&1 ||
    { cat "$WORK/u-linux.log" >&2; fail "Linux build with $NAME_IMG"; }
same_tree "UTF-8 names" "$WORK/linux/$NAME_DIR" "$WORK/win/$NAME_DIR"
ls "$WORK/win/$NAME_DIR" | grep -q "^äpp-€" || fail "no output named after $NAME_IMG"
# The log names the files as they are called, in UTF-8.
grep -q "äpp-€" "$WORK/u-win.log" || fail "the log of qmpost.exe does not show the UTF-8 name"

echo "== Hardware-token key: refused with a clear error, nothing written"
example_inputs "$WORK/token" app.bin
cp -R "$WORK/token" "$WORK/token-before"
status=0
(cd "$WORK/token" && "$WINE" "$QMPOST_EXE" --chipname qm510 --imgfile app.bin --brdcfgdir board \
    --privatekey 'pkcs11:token=fw;object=sign' --key "$AES_KEY" --iv "$AES_IV") >"$WORK/token.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "token key: exit status $status, not 1"
grep -q "pkcs11:token=fw;object=sign: keys on a PKCS#11 token are not supported by the Windows build" "$WORK/token.log" ||
    { cat "$WORK/token.log" >&2; fail "token key: no clear message"; }
diff -r "$WORK/token-before" "$WORK/token" >/dev/null || fail "token key: files changed by a refused run"

echo "== Colour: none into a file, unless asked for"
# The refused run above wrote its red [Error] line into a file: plain text.
grep -q "^\[.*\[Error\]" "$WORK/token.log" || fail "token key: no [Error] line"
if grep -q $'\x1b' "$WORK/token.log"; then fail "colour escape codes in a log written to a file"; fi
(cd "$WORK/token" && "$WINE" "$QMPOST_EXE" --color always --chipname qm999) >"$WORK/colour.log" 2>&1 || true
grep -q $'\x1b\\[31m' "$WORK/colour.log" || fail "--color always: no colour escape codes"

echo "== Wine tests: $(($(date +%s) - start)) s"
if [ "$failures" -ne 0 ]; then
    echo "== $failures Windows check(s) failed" >&2
    exit 1
fi
echo "== All Windows checks passed"
