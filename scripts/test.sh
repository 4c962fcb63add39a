#!/usr/bin/env bash
# Sets up and builds Duetline, starts the services the tests use (virtual display, sound
# server), runs the whole test suite and exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/setup.sh" "$build"

source "$root/scripts/test-services.sh"
start_display
start_sound

ctest --test-dir "$build" --output-on-failure --no-tests=error -j 2 --timeout 600
