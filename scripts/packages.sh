# Sourced by run.sh, test.sh and .ci/run: makes sure the Debian packages that
# building and testing qmpost need are installed. As root, missing packages
# are installed with apt-get; otherwise the command to install them is shown.

# openssl (the command) and jq: the documentation's runnable blocks use them, and a
# block whose program is missing is skipped, not run. strace: a test slows the
# commit's renames down with it to land a signal inside the commit.
QMPOST_PACKAGES="cmake g++ make pkg-config ccache libssl-dev liblzma-dev zlib1g-dev libtomlplusplus-dev googletest libgtest-dev device-tree-compiler libfmt-dev nlohmann-json3-dev libmbedtls-dev libp11-kit-dev softhsm2 clang-16 libclang-rt-16-dev libfuzzer-16-dev python3-jsonschema openssl jq strace"

ensure_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        # Not a Debian system: the build itself reports what it cannot find.
        return 0
    fi
    missing=""
    for pkg in $QMPOST_PACKAGES; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "== Installing missing packages:$missing" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >&2
        # shellcheck disable=SC2086
        apt-get install -y -qq --no-install-recommends $missing >&2
    else
        echo "Missing packages:$missing" >&2
        echo "Install them with: sudo apt-get install$missing" >&2
        exit 1
    fi
}
