#!/usr/bin/env bash
# Sets up and builds Duetline, then starts it. On a machine without a display it runs the
# demonstration instead (scripts/demo.sh): one short call between two windows on a virtual
# display, with a report of what happened.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display here: running the demonstration instead of the program."
    exec bash "$root/scripts/demo.sh" "$root/build"
fi
exec "$root/build/duetline"
