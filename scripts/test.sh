#!/usr/bin/env bash
# Sets up and builds Duetline, starts the services the tests use (virtual display, sound
# server), and runs everything: the test suite, a Release build, the suite again under
# AddressSanitizer with UndefinedBehaviorSanitizer and its threaded tests under
# ThreadSanitizer, and every fuzz target for a bounded time from its seed corpus. Exits non-zero on any failure; every stage
# runs even when an earlier one failed, so one run shows all that is wrong.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/setup.sh" "$build"

source "$root/scripts/test-services.sh"
start_display
start_sound

failed=()
stage() {
    local name=$1
    shift
    echo "=== $name"
    local started=$SECONDS
    if "$@"; then
        echo "=== $name: passed in $((SECONDS - started)) s"
    else
        echo "=== $name: FAILED after $((SECONDS - started)) s"
        failed+=("$name")
    fi
}

stage "test suite" ctest --test-dir "$build" --output-on-failure --no-tests=error -j 2 \
    --timeout 600
# A C++ developer's first build is Release: it must stay free of warnings (which are errors).
stage "release build" bash -c "cmake -S '$root' -B '$root/build-release' -G Ninja \
    -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build '$root/build-release'"
stage "sanitizers" "$root/scripts/sanitize.sh"
stage "fuzzing" "$root/scripts/fuzz.sh" 60

if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}"
    exit 1
fi
echo "all stages passed"
