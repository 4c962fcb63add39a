#!/usr/bin/env bash
# Starts the services the tests use and exports how to reach them: a virtual X display
# (DISPLAY) and a PulseAudio server with virtual devices (PULSE_SERVER). Source it; call
# stop_test_services (also run on exit) to stop everything it started.
#   duet-speaker      default sink: what the program plays; record it from duet-speaker-tap
#   duet-mic-feed     sink to play test audio into; its monitor is remapped as duet-mic,
#                     the default source the program captures from

duet_scratch=$(mktemp -d /tmp/duetline-services.XXXXXX)
duet_pids=()

stop_test_services() {
    local pid
    for pid in "${duet_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${duet_pids[@]}"; do
        timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
    done
    duet_pids=()
    rm -rf "$duet_scratch"
}
trap stop_test_services EXIT

start_display() {
    local n
    for n in $(seq 90 120); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >"$duet_scratch/xvfb.log" 2>&1 &
        duet_pids+=($!)
        local i
        for i in $(seq 1 50); do
            if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
                export DISPLAY=":$n"
                export SDL_VIDEODRIVER=x11
                return 0
            fi
            sleep 0.1
        done
        echo "Xvfb :$n did not start" >&2
        return 1
    done
    echo "no free X display number" >&2
    return 1
}

start_sound() {
    local dir="$duet_scratch/pulse"
    mkdir -p "$dir/home" "$dir/runtime" "$dir/state" "$dir/config" "$dir/cache"
    chmod 700 "$dir/runtime"
    local socket="$dir/runtime/native"
    cat >"$dir/duetline.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=duet-speaker rate=48000 channels=2 format=float32le norewinds=1 sink_properties=device.description=duet-speaker
load-module module-null-sink sink_name=duet-mic-feed rate=48000 channels=2 format=float32le norewinds=1 sink_properties=device.description=duet-mic-feed
load-module module-remap-source source_name=duet-mic master=duet-mic-feed.monitor source_properties=device.description=duet-mic
load-module module-remap-source source_name=duet-speaker-tap master=duet-speaker.monitor source_properties=device.description=duet-speaker-tap
set-default-sink duet-speaker
set-default-source duet-mic
PA
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" \
        PULSE_STATE_PATH="$dir/state" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
        pulseaudio -n -F "$dir/duetline.pa" --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --disable-shm=yes >"$dir/pulse.log" 2>&1 &
    duet_pids+=($!)
    export PULSE_SERVER="unix:$socket"
    export XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
    local i
    for i in $(seq 1 50); do
        if pactl info >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    echo "PulseAudio did not start; its log:" >&2
    cat "$dir/pulse.log" >&2
    return 1
}
