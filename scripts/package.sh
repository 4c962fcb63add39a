#!/usr/bin/env bash
# Builds the program alone (no tests or benchmarks) and makes the Debian package of it:
# duetline_<version>_<arch>.deb in the build folder, installing /opt/duetline (the program
# and its config.json), a menu entry and icons. Install it with `apt-get install ./FILE.deb`.
# Usage: scripts/package.sh [build-dir]   (default: build-package beside the sources)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-package"}

# The package's library dependencies are worked out by dpkg-shlibdeps.
if ! command -v dpkg-shlibdeps >/dev/null; then
    echo "dpkg-shlibdeps is missing: install the Debian package dpkg-dev" >&2
    exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDUETLINE_BUILD_TESTS=OFF -DDUETLINE_BUILD_BENCH=OFF
cmake --build "$build" --target duetline
(cd "$build" && cpack -G DEB)
ls "$build"/duetline_*.deb
