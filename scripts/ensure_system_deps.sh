#!/usr/bin/env bash
# Make sure the Debian packages needed to build (and test) velorunda are present.
# Quick and silent when they already are; installs them with apt-get when run
# as root; otherwise names the command to run and fails.
#
#   ensure_system_deps.sh build   what building the package needs
#   ensure_system_deps.sh test    that, and GoogleTest for the native tests (default)
set -euo pipefail

PACKAGES=(liburing-dev pkg-config g++ make cmake)
case "${1:-test}" in
    build) ;;
    # GoogleTest for the native tests; fuse3 (libfuse 3 and fusermount3) for
    # the fault-injecting filesystem of the Python tests.
    test) PACKAGES+=(libgtest-dev fuse3) ;;
    *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg -s "$pkg" 2>/dev/null | grep -q '^Status: install ok installed$'; then
        missing+=("$pkg")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

cmd="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "ensure_system_deps: missing Debian packages: ${missing[*]}" >&2
    echo "ensure_system_deps: install them as root with:" >&2
    echo "    sudo sh -c '$cmd'" >&2
    exit 1
fi

echo "ensure_system_deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
retry="$(dirname "${BASH_SOURCE[0]}")/retry.sh"
bash "$retry" apt-get update
bash "$retry" apt-get install -y --no-install-recommends "${missing[@]}"
