#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz, runs every committed corpus file once as a regression test, then fuzzes each
# target for a bounded time on a copy of its seed corpus in build-fuzz/work/TARGET (the
# committed corpus is never written). Exits non-zero on any crash, leak, sanitizer report or
# broken property; the input that caused it is kept under build-fuzz/artifacts/TARGET/ (add it
# to tests/fuzz/corpus/TARGET/regressions/ once fixed).
#
#   scripts/fuzz.sh [SECONDS]   fuzz each target for SECONDS (default 60)
#   scripts/fuzz.sh --seeds     rewrite the generated seeds (audio, signaling, SDP) in the
#                               committed corpus, inside a fresh network namespace
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
corpus="$root/tests/fuzz/corpus"

# target:max_len. Settings files and SDP texts are a few kilobytes at most; an audio input is a
# sequence of messages, so it gets room for a few dozen real ones.
targets=(config:4096 signal_message:8192 audio_message:16384 remote_sdp:8192)

configure_and_build() {
    cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    ninja -C "$build" -j2
}

make_seeds() {
    # The offer and answer carry host candidates: make them where the only interface is one
    # this namespace created, so no real address ends up in the repository.
    unshare -n bash -euc '
        if [ "$(ip -o link | wc -l)" != 1 ]; then
            echo "fuzz.sh: the new network namespace is not empty; refusing" >&2
            exit 1
        fi
        ip link set lo up
        ip link add duet0 type veth peer name duet0p
        ip addr add 10.77.0.1/24 dev duet0
        ip link set duet0 up
        ip link set duet0p up
        ASAN_OPTIONS=detect_leaks=0 timeout -k 5 60 "$1" "$2"
    ' make_seeds "$build/fuzz_seed_maker" "$corpus"
}

configure_and_build

if [ "${1:-}" = "--seeds" ]; then
    make_seeds
    exit 0
fi

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [SECONDS] | --seeds" >&2
    exit 2
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
common=(-timeout=10 -rss_limit_mb=2048)
logs="$build/logs"
mkdir -p "$logs"
# The corpus each run grows is kept here (replaced by the next run) for inspection.
scratch="$build/work"
rm -rf "$scratch"

# The config target writes each input to a file here (tmpfs), removed when the script ends.
DUETLINE_FUZZ_TMP=$(mktemp -d /dev/shm/duetline-fuzz.XXXXXX)
export DUETLINE_FUZZ_TMP
trap 'rm -rf "$DUETLINE_FUZZ_TMP"' EXIT

run_target() {
    local name=$1 log=$2
    shift 2
    timeout -k 10 $((seconds + 120)) "$build/${name}_fuzz" "$@" >"$log" 2>&1
}

failed=()

echo "== regression: every committed corpus file once"
for entry in "${targets[@]}"; do
    name=${entry%%:*}
    mapfile -t files < <(find "$corpus/$name" -type f | sort)
    if [ "${#files[@]}" -eq 0 ]; then
        echo "$name: no corpus files" >&2
        failed+=("$name (no corpus)")
        continue
    fi
    log="$logs/$name.regression.log"
    if run_target "$name" "$log" "${common[@]}" "${files[@]}"; then
        echo "$name: ${#files[@]} files pass"
    else
        echo "$name: REGRESSION FAILED, see $log" >&2
        tail -n 40 "$log" >&2
        failed+=("$name (regression)")
    fi
done

echo "== fuzzing: ${seconds} s per target"
summary=()
for entry in "${targets[@]}"; do
    name=${entry%%:*}
    max_len=${entry##*:}
    work="$scratch/$name"
    artifacts="$build/artifacts/$name"
    mkdir -p "$work" "$artifacts"
    # Seeds and regressions alike start the run; new finds go to the scratch copy only.
    find "$corpus/$name" -type f -exec cp -t "$work" {} +
    args=("${common[@]}" -max_len="$max_len" -max_total_time="$seconds" -print_final_stats=1
        -artifact_prefix="$artifacts/")
    if [ -f "$root/tests/fuzz/$name.dict" ]; then
        args+=(-dict="$root/tests/fuzz/$name.dict")
    fi
    log="$logs/$name.log"
    if run_target "$name" "$log" "${args[@]}" "$work"; then
        status=ok
    else
        status=FAILED
        echo "$name: FINDING, see $log; inputs kept in $artifacts" >&2
        tail -n 60 "$log" >&2
        failed+=("$name (fuzzing)")
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    corp=$(grep -o 'corp: [0-9]*/[0-9]*[bKM]*' "$log" | tail -n 1 | cut -d' ' -f2)
    summary+=("$(printf '%-15s %-7s runs %-9s exec/s %-6s cov %-5s ft %-6s corpus %s' \
        "$name" "$status" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
echo "all fuzz targets clean"
