#!/usr/bin/env bash
# Replays the regression inputs of every fuzz target, then fuzzes each for a
# fixed time, two targets at a time. Any crash, sanitizer report, timeout or
# memory blow-up fails the script; the input that caused it is left in
# fuzz-findings/<target>/.
#
# Usage: tests/fuzz/run_fuzz.sh [--seconds N] [--jobs N] [--build DIR] [target ...]
#   --seconds N   fuzzing time of each target (default 30; 0: replay only)
#   --jobs N      targets fuzzed at the same time (default 2)
#   --build DIR   a build folder of -DQMPOST_FUZZ=ON (default build-asan, the
#                 sanitizer build .ci/run tests with): made with
#                 cmake/sanitize.cmake when it does not exist; the fuzz targets
#                 are built in it
# New inputs go to fuzz-work/<target>/ (kept between runs, so a longer run goes
# on from where the last one stopped); the committed seed corpus is not changed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
HERE="$ROOT/tests/fuzz"
SECONDS_EACH=30
JOBS=2
BUILD="$ROOT/build-asan"
TARGETS=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) SECONDS_EACH=$2; shift 2 ;;
        --jobs) JOBS=$2; shift 2 ;;
        --build) BUILD=$2; shift 2 ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        *) TARGETS+=("$1"); shift ;;
    esac
done
if [ ${#TARGETS[@]} -eq 0 ]; then
    TARGETS=(fuzz_devicetree fuzz_partition_description fuzz_flash_image_check fuzz_image
             fuzz_efuse_data_file fuzz_config fuzz_ota_header fuzz_partition_table fuzz_artifact_info)
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -C "$ROOT/cmake/sanitize.cmake" -S "$ROOT" -B "$BUILD" >/dev/null
elif ! grep -q '^QMPOST_FUZZ:BOOL=ON$' "$BUILD/CMakeCache.txt"; then
    echo "$BUILD is not a fuzz build (-DQMPOST_FUZZ=ON); give another --build folder" >&2
    exit 1
fi
cmake --build "$BUILD" -j"${QMPOST_JOBS:-2}" --target "${TARGETS[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
FINDINGS="$ROOT/fuzz-findings"
WORK="$ROOT/fuzz-work"
LIMITS=(-timeout=20 -rss_limit_mb=2048)

status=0
for t in "${TARGETS[@]}"; do
    inputs=()
    for f in "$HERE/regressions/$t"/*; do
        [ -f "$f" ] && inputs+=("$f")
    done
    if [ ${#inputs[@]} -gt 0 ]; then
        echo "== $t: replaying ${#inputs[@]} regression inputs"
        if ! "$BUILD/tests/fuzz/$t" "${LIMITS[@]}" "${inputs[@]}" >"$BUILD/$t.replay.log" 2>&1; then
            echo "!! $t failed on a regression input; see $BUILD/$t.replay.log"
            tail -30 "$BUILD/$t.replay.log"
            status=1
        fi
    fi
done
[ "$SECONDS_EACH" -gt 0 ] || exit $status

fuzz_one() {
    local t=$1
    mkdir -p "$WORK/$t" "$FINDINGS/$t"
    if "$BUILD/tests/fuzz/$t" "${LIMITS[@]}" -max_len=65536 -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
        -artifact_prefix="$FINDINGS/$t/" "$WORK/$t" "$HERE/corpus/$t" >"$BUILD/$t.fuzz.log" 2>&1; then
        echo "== $t: $(grep -E 'stat::number_of_executed_units' "$BUILD/$t.fuzz.log" | awk '{print $2}') inputs in ${SECONDS_EACH} s, no finding"
    else
        echo "!! $t: finding in $FINDINGS/$t/; log $BUILD/$t.fuzz.log"
        grep -E "ERROR|SUMMARY|runtime error" "$BUILD/$t.fuzz.log" | head -5
        return 1
    fi
}

running=0
pids=()
for t in "${TARGETS[@]}"; do
    fuzz_one "$t" &
    pids+=($!)
    running=$((running + 1))
    if [ $running -ge "$JOBS" ]; then
        wait "${pids[0]}" || status=1
        pids=("${pids[@]:1}")
        running=$((running - 1))
    fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
