#!/usr/bin/env bash
# The demonstration for a machine with no display: starts a virtual display and a sound server
# with virtual devices, runs a host and a joiner through one short call in a private network
# namespace (driven through their windows, as a user would), prints what happened and where
# the screenshots are, and stops everything it started.
# Usage: scripts/demo.sh [build-dir]   (run as root; the build holds duetline and
#        tests/e2e/e2e_layout_tool, which it builds when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-"$root/build"}" && pwd)
program="$build/duetline"
layout_tool="$build/tests/e2e/e2e_layout_tool"
shots="$build/demo-screenshots"

if [ ! -x "$program" ] || [ ! -x "$layout_tool" ]; then
    cmake --build "$build" --target duetline e2e_layout_tool
fi

source "$root/scripts/test-services.sh"
start_display
start_sound
echo "Virtual display $DISPLAY and sound server $PULSE_SERVER started."

rm -rf "$shots"
mkdir -p "$shots"
status=0
# The driver runs in a session of its own, so whatever it started can be found afterwards by
# that session; it stops its own processes on any exit, and the cap keeps a stuck call from
# hanging here.
session_file="$duet_scratch/demo-session"
setsid -w bash -c 'echo $$ >"$0"; exec timeout -k 5 100 "$@"' "$session_file" \
    /usr/bin/python3 "$root/tests/e2e/duet_call.py" --program "$program" \
    --layout-tool "$layout_tool" --shots "$shots" || status=$?
session=$(cat "$session_file")
services=("${duet_pids[@]}")

stop_test_services
trap - EXIT
# Nothing this run started may outlive it: the display, the sound server, and everything in
# the driver's session (the two programs, the sound and screenshot tools).
left=$(ps -eo sid=,pid=,args= | awk -v sid="$session" '$1 == sid' || true)
for pid in "${services[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
        left+=$'\n'$(ps -o pid=,args= -p "$pid")
    fi
done
if [ -n "${left//$'\n'/}" ]; then
    echo "Still running after the demonstration:"
    echo "$left"
    status=1
else
    echo "Everything the demonstration started has stopped (checked with ps)."
fi
exit "$status"
