#!/usr/bin/env bash
# Builds the libraries qmpost links for the MinGW-w64 target (64-bit Windows)
# from Debian's source packages, into a prefix outside the source tree:
#   libcrypto (OpenSSL), liblzma (xz-utils), zlib, libmbedcrypto (mbedtls),
#   GoogleTest (for the Windows platform tests),
# and copies the header-only libraries (toml++, nlohmann/json, {fmt}) from the
# installed Debian -dev packages. A prefix that is complete (its stamp file
# names the same recipe) is reused as it is.
# Only the libraries are built (no programs, tests or documentation), and
# libcrypto, the longest, builds while the others are fetched and built.
#
# Usage: scripts/build_mingw_deps.sh [prefix]
#   prefix defaults to $QMPOST_MINGW_PREFIX, else ~/.cache/qmpost-mingw.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PREFIX=${1:-${QMPOST_MINGW_PREFIX:-$HOME/.cache/qmpost-mingw}}
HOST=x86_64-w64-mingw32
# Changing what is built or how: bump this, and every prefix is rebuilt.
RECIPE=3
STAMP="$PREFIX/.qmpost-mingw-complete"

case "$PREFIX" in
    "$ROOT"|"$ROOT"/*) echo "The prefix $PREFIX lies inside the source tree; choose one outside it" >&2; exit 1 ;;
esac

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "recipe $RECIPE" ]; then
    echo "== MinGW-w64 libraries: $PREFIX is complete, reused"
    exit 0
fi

# A prefix of another recipe is built again from nothing.
[ -f "$STAMP" ] && rm -rf "$PREFIX"

. "$ROOT/scripts/windows_packages.sh"
ensure_windows_packages

JOBS=${QMPOST_JOBS:-2}
WORK="$PREFIX.build"
# An unfinished earlier run: the libraries it completed are kept (each step
# below is skipped when its library is there), the sources are fetched anew.
rm -rf "$WORK"
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$WORK"
start=$(date +%s)

# ---- sources: Debian's source packages of the installed versions ----
need_deb_src() {
    apt-get source --download-only -qq zlib >/dev/null 2>&1 && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "apt-get source needs a deb-src entry; add one for your archive (see README, Windows)" >&2
        exit 1
    fi
    # The same archive and suites as the binary entries, for sources.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            >/etc/apt/sources.list.d/qmpost-deb-src.sources
    elif [ -f /etc/apt/sources.list ]; then
        grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/qmpost-deb-src.list
    fi
    apt-get update -qq
}
(cd "$WORK" && need_deb_src)
cd "$WORK"
rm -rf ./*
have() { [ -f "$PREFIX/lib/$1" ]; }
# The version of the installed -dev package first (liblzma's version decides
# the bytes of the .xz outputs, which must equal those of the Linux build),
# then any other version the archive lists, newest first.
fetch_source() {
    local pkg=$1 dev=$2 installed version
    installed=$(dpkg-query -W -f='${Version}' "$dev" 2>/dev/null || true)
    for version in $installed $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV); do
        if apt-get source -qq "$pkg=$version" >/dev/null 2>&1; then
            echo "== Source of $pkg $version"
            return 0
        fi
        rm -rf "${pkg:?}"-* "${pkg}"_*
    done
    echo "apt-get source $pkg: no version of it could be fetched" >&2
    exit 1
}
srcdir() { find "$WORK" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1; }

# ---- OpenSSL libcrypto, in the background ----
# Only libcrypto.a (not libssl, the programs, tests or manuals), without the
# message formats and protocols qmpost never uses (CMS, CMP, OCSP, TS, CT,
# SRP, RFC 3779); every algorithm stays, so the keys any file may hold read
# as they do on Linux.
openssl_pid=""
have libcrypto.a || {
fetch_source openssl libssl-dev
echo "== Building OpenSSL libcrypto (the longest step, in the background)"
(cd "$(srcdir openssl)" &&
    ./Configure mingw64 no-shared no-tests no-module no-engine no-dso \
        no-legacy no-cms no-cmp no-ocsp no-ts no-ct no-srp no-rfc3779 --prefix="$PREFIX" --libdir=lib \
        --cross-compile-prefix="$HOST-" &&
    make build_generated -j"$JOBS" &&
    make libcrypto.a -j"$JOBS" &&
    cp libcrypto.a "$PREFIX/lib/" && cp -R include/openssl "$PREFIX/include/") >"$WORK/openssl.log" 2>&1 &
openssl_pid=$!
}
have liblzma.a || fetch_source xz-utils liblzma-dev
have libz.a || fetch_source zlib zlib1g-dev
have libmbedcrypto.a || fetch_source mbedtls libmbedtls-dev

# ---- zlib ----
have libz.a || echo "== Building zlib"
have libz.a || (cd "$(srcdir zlib)" &&
    CHOST=$HOST ./configure --static --prefix="$PREFIX" >/dev/null &&
    make -s libz.a -j"$JOBS" >/dev/null &&
    cp libz.a "$PREFIX/lib/" && cp zlib.h zconf.h "$PREFIX/include/")

# ---- liblzma (only the library) ----
have liblzma.a || echo "== Building liblzma"
have liblzma.a || (cd "$(srcdir xz-utils)" &&
    ./configure -q --host="$HOST" --prefix="$PREFIX" --disable-shared --enable-static --disable-dependency-tracking \
        --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-scripts \
        --disable-doc --disable-nls --enable-threads=vista >/dev/null &&
    make -s -C src/liblzma -j"$JOBS" >/dev/null && make -s -C src/liblzma install >/dev/null)

# ---- mbedtls: the mbedcrypto library (deterministic ECDSA) ----
have libmbedcrypto.a || echo "== Building mbedcrypto"
have libmbedcrypto.a || (cd "$(srcdir mbedtls)" &&
    cmake -S . -B build-win -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
        -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null &&
    cmake --build build-win --target mbedcrypto -j"$JOBS" >/dev/null &&
    cp build-win/library/libmbedcrypto.a "$PREFIX/lib/" && cp -R include/mbedtls include/psa "$PREFIX/include/")

# ---- GoogleTest, from the installed Debian source ----
have libgtest.a || {
echo "== Building GoogleTest"
cmake -S /usr/src/googletest -B "$WORK/googletest" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
cmake --build "$WORK/googletest" -j"$JOBS" >/dev/null
cmake --install "$WORK/googletest" >/dev/null
}

if [ -n "$openssl_pid" ]; then
    if ! wait "$openssl_pid"; then
        tail -40 "$WORK/openssl.log" >&2
        echo "OpenSSL libcrypto did not build (above; the whole log: $WORK/openssl.log)" >&2
        exit 1
    fi
    echo "== OpenSSL libcrypto built"
fi

# ---- header-only libraries, from the installed -dev packages ----
echo "== Copying the header-only libraries"
cp -R /usr/include/toml++ /usr/include/nlohmann /usr/include/fmt "$PREFIX/include/"

rm -rf "$WORK"
echo "recipe $RECIPE" >"$STAMP"
echo "== MinGW-w64 libraries built in $PREFIX in $(($(date +%s) - start)) s"
