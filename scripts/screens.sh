#!/usr/bin/env bash
# Redraws the README's screenshots of the states the demonstration does not reach
# (docs/08-...png to docs/17-...png) with tests/e2e/e2e_screens_tool: the program's own window
# under a virtual display and sound server, in a network namespace of its own whose addresses
# are the README's examples (nothing is sent anywhere). Run as root.
# Usage: scripts/screens.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-"$root/build"}" && pwd)
tool="$build/tests/e2e/e2e_screens_tool"
cmake --build "$build" --target e2e_screens_tool

source "$root/scripts/test-services.sh"
start_display
start_sound
# Two more microphones, so the chooser has something to choose from.
for name in usb-headset built-in; do
    pactl load-module module-null-sink sink_name="$name-feed" rate=48000 channels=2 >/dev/null
done
pactl load-module module-remap-source source_name=usb-headset-mic master=usb-headset-feed.monitor \
    "source_properties='device.description=\"USB Headset Microphone\"'" >/dev/null
pactl load-module module-remap-source source_name=built-in-mic master=built-in-feed.monitor \
    "source_properties='device.description=\"Built-in Microphone\"'" >/dev/null

unshare --net bash -c '
    set -e
    ip link set lo up
    ip link add duet0 type veth peer name duet0p
    ip addr add 192.168.1.20/24 dev duet0
    ip addr add 10.8.0.3/24 dev duet0
    ip -6 addr add fd00::20/64 dev duet0 nodad
    ip link set duet0 up
    ip link set duet0p up
    exec "$0" "$1"' "$tool" "$root/docs"
