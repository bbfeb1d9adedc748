#!/bin/sh
# Runs qmpost on the bundled example: copies examples/ into a fresh output
# folder (out/example, recreated on every run), signs and encrypts the
# application image with the example board configuration, and lists what
# qmpost wrote.
#
# Usage: examples/run_example.sh [output-folder]
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
EXAMPLE="$ROOT/examples"
OUT=${1:-"$ROOT/out/example"}

# Example values only: a real product keeps its AES key and signing key secret.
AES_KEY=2b7e151628aed2a6abf7158809cf4f3c
AES_IV=f0f1f2f3f4f5f6f7f8f9fafb00000000
CHIP=qm510

# QMPOST may name another build of the program.
if [ -z "${QMPOST:-}" ]; then
    QMPOST="$ROOT/build/qmpost"
    if [ ! -x "$QMPOST" ]; then
        echo "== Building qmpost (build/qmpost is missing)"
        cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$ROOT/build" --target qmpost -j2 >/dev/null
    fi
fi
if [ ! -x "$QMPOST" ]; then
    echo "qmpost not found at $QMPOST" >&2
    exit 1
fi

# Only a folder this script made before (it carries a marker) is replaced.
if [ -e "$OUT" ] && [ -n "$(ls -A "$OUT" 2>/dev/null)" ] && [ ! -f "$OUT/.qmpost-example" ]; then
    echo "$OUT exists and was not made by this script; choose another output folder" >&2
    exit 1
fi
rm -rf "$OUT"
mkdir -p "$OUT"
: >"$OUT/.qmpost-example"
cp "$EXAMPLE/app.bin" "$OUT/"
cp -R "$EXAMPLE/board" "$EXAMPLE/keys" "$OUT/"

cat <<EOF
== qmpost example
Input, copied to $OUT:
  app.bin          application image as the firmware build leaves it
  board/           board configuration directory: partition description
                   (.toml), boot2 and mfg images, and the RF parameters
                   (.dts) when present
  keys/            P-256 private key used to sign (test key, never ship it)

qmpost will: write partition.bin from the partition description, copy the
boot2 and mfg images beside app.bin and check their sizes, then for each
image refresh the boot header, encrypt it (AES-128-CTR), sign it (ECDSA P-256)
and write the efuse files; finally it writes the OTA package, xz and hash
files of app.bin and checks them against the firmware partition.

EOF

set -- --chipname "$CHIP" --imgfile app.bin --brdcfgdir board \
    --privatekey keys/test_p256_private.pem --key "$AES_KEY" --iv "$AES_IV"
echo "== Running (in $OUT):"
echo "   ${QMPOST#"$ROOT/"} $*"
echo
status=0
(cd "$OUT" && "$QMPOST" "$@") || status=$?
echo
if [ "$status" -ne 0 ]; then
    echo "== qmpost ended with status $status; see the messages above."
    exit "$status"
fi

describe() {
    case "$1" in
        app.bin) echo "application image, rewritten: boot header filled in, encrypted, signed" ;;
        boot2_*.bin|boot*.bin) echo "boot2 copy, processed like the application" ;;
        mfg*.bin) echo "mfg copy, processed like the application" ;;
        partition.bin) echo "binary partition table" ;;
        *.bin.ota) echo "OTA package: 512-byte header + raw image" ;;
        *.bin.hash) echo "raw image + its SHA-256" ;;
        *.xz.ota) echo "OTA package: 512-byte header + xz image" ;;
        *.xz.hash) echo "xz image + its SHA-256" ;;
        *.xz) echo "xz-compressed image (CRC-32 check, LZMA2, 32 KiB dictionary)" ;;
        efusedata.bin) echo "efuse data, protected with the security key" ;;
        efusedata_raw.bin) echo "efuse data in the clear (keep it private)" ;;
        efusedata_mask.bin) echo "efuse mask: which efuse bits to program" ;;
        *) echo "" ;;
    esac
}

echo "== Files qmpost wrote in $OUT:"
(cd "$OUT" && find . -maxdepth 1 -type f ! -name '.*' | sed 's|^\./||' | LC_ALL=C sort) | while read -r f; do
    size=$(wc -c <"$OUT/$f" | tr -d ' ')
    printf '  %-24s %8s bytes  %s\n' "$f" "$size" "$(describe "$f")"
done
echo
echo "Try: xz -t $OUT/app.xz    (checks the compressed image)"
echo "     od -A x -t x1 $OUT/partition.bin    (the partition table)"
