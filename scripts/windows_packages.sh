# Sourced by the Windows build scripts: the Debian packages the cross build
# and its Wine tests need on top of those of scripts/packages.sh (installed
# the same way: as root with apt-get, else the command is shown).
. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

QMPOST_WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix wine64 dpkg-dev"

ensure_windows_packages() {
    ensure_packages
    local saved=$QMPOST_PACKAGES
    QMPOST_PACKAGES=$QMPOST_WINDOWS_PACKAGES
    ensure_packages
    QMPOST_PACKAGES=$saved
}
