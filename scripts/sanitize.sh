#!/usr/bin/env bash
# Builds the test suite with sanitizers and runs it: the whole suite under AddressSanitizer
# with UndefinedBehaviorSanitizer, and the threaded tests (session start and stop, two
# controllers in a call, the jitter buffer and capture ring stress, a call resumed after an
# outage) under ThreadSanitizer.
# Any report fails the run. Expects the test services to be running (scripts/test.sh).
#   scripts/sanitize.sh [address|thread]...   (default: both)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
supp="$root/scripts/sanitizers"
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

configure_and_build() {
    local dir=$1 sanitizers=$2
    # Warnings are errors in the normal build; sanitizers make GCC warn falsely inside Boost.
    # -O1 keeps the sanitized build of the Beast-heavy tests within minutes and runs fast enough.
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g" \
        -DDUETLINE_SANITIZE="$sanitizers" -DDUETLINE_BUILD_BENCH=OFF \
        -DDUETLINE_WERROR=OFF >/dev/null
    cmake --build "$dir" -j 2
}

# Runs ctest in $dir with the given arguments. LeakSanitizer's own tracer now and then crashes
# while it stops a process's threads for the final leak check ("LeakSanitizer has encountered a
# fatal error"), after every test in it has passed: no finding, only no check. When that is the
# only reason any test failed, those tests run once more; any other failure fails the run.
run_suite() {
    local log
    log=$(mktemp)
    if ctest --test-dir "$dir" --output-on-failure --no-tests=error -j 2 --timeout 900 "$@" \
        2>&1 | tee "$log"; then
        rm -f "$log"
        return 0
    fi
    local failed crashed
    failed=$(grep -cE '\*\*\*(Failed|Exception|Timeout)|Not Run' "$log" || true)
    crashed=$(grep -c 'LeakSanitizer has encountered a fatal error' "$log" || true)
    rm -f "$log"
    if [ "$failed" -gt 0 ] && [ "$failed" -eq "$crashed" ]; then
        echo "=== $failed test(s) lost their leak check to a crash of LeakSanitizer; running them again"
        ctest --test-dir "$dir" --output-on-failure --rerun-failed --timeout 900
        return
    fi
    return 1
}

status=0
for kind in "${kinds[@]}"; do
    case "$kind" in
    address)
        dir="$root/build-asan"
        configure_and_build "$dir" address,undefined
        asan="detect_stack_use_after_return=1:strict_string_checks=1"
        export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
        # Leaks are checked everywhere except in the tests that open a window: the GL driver
        # is unloaded at exit, leaving allocations LeakSanitizer can no longer attribute to
        # any library. Those tests still run with every memory error check.
        windowed='^(WindowTest|NoDisplayTest|RenderHost|e2e_call)'
        ASAN_OPTIONS="$asan:detect_leaks=1" run_suite -E "$windowed" || status=1
        ASAN_OPTIONS="$asan:detect_leaks=0" run_suite -R "$windowed" || status=1
        unset LSAN_OPTIONS UBSAN_OPTIONS
        ;;
    thread)
        dir="$root/build-tsan"
        configure_and_build "$dir" thread
        TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
            ctest --test-dir "$dir" --output-on-failure --no-tests=error -j 2 --timeout 900 \
            -R '^(CallSession|CallController|CallProcedures|CallFaults\.(Outage|EndCallDuring)|SignalingResume|SignalingCode|JitterBuffer.*Stress|SampleRing\.Concurrent|PlaybackAdapter.*Stress|SendLoop|LinkSwitch|Supervisor)' \
            || status=1
        ;;
    *)
        echo "unknown sanitizer kind: $kind" >&2
        exit 2
        ;;
    esac
done
exit $status
