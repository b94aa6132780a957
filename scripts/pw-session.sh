#!/usr/bin/env bash
# A private PipeWire session for tests: its own session bus, pipewire and wireplumber (and
# optionally pipewire-pulse) under fresh runtime, state and config directories, with a virtual
# speaker, a second sink and a virtual microphone fed by a tone, set as the defaults.
#
#   scripts/pw-session.sh start [--dir DIR] [--mic-channels 1|2|3] [--pulse] [--tone-app BIN]
#                               [--second-mic] [--one-device]
#       Prints the session directory on its last line. The tone feeding the microphone is
#       played by BIN (default: tern_test_call_app of the build dir). --second-mic adds a mono
#       microphone that is not the default, fed by a tone of its own (TERN_MIC2_FREQ).
#       --one-device puts the speaker and the microphone in one node group, as the two halves
#       of one device that the graph always runs on one driver.
#   scripts/pw-session.sh env DIR     Prints the export lines that reach the session.
#   scripts/pw-session.sh stop DIR    Stops every process of the session and removes DIR.
#   scripts/pw-session.sh restart-daemon DIR   Kills pipewire and wireplumber and starts both.
#
# Node names: tern-speaker (default sink), tern-second (sink), tern-mic (default source),
# tern-mic2 (source, described as "Tern headset", with --second-mic).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
MIC_FREQ="${TERN_MIC_FREQ:-1000}"
MIC_LEVEL="${TERN_MIC_LEVEL:-0.25}"
MIC2_FREQ="${TERN_MIC2_FREQ:-1700}"

die() { echo "pw-session: $*" >&2; exit 1; }

envOf() {
    local dir="$1"
    echo "export XDG_RUNTIME_DIR=$dir/run"
    echo "export XDG_STATE_HOME=$dir/state"
    echo "export XDG_CONFIG_HOME=$dir/config"
    echo "export PIPEWIRE_RUNTIME_DIR=$dir/run"
    echo "export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus"
    echo "export PULSE_SERVER=unix:$dir/run/pulse/native"
    echo "unset PIPEWIRE_REMOTE"
}

# Waits up to $1 tenths of a second for the command that follows to succeed.
waitUntil() {
    local tries="$1"
    shift
    for ((i = 0; i < tries; i++)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

hasDefaultSink() { pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q "value:"; }
nodeExists() { pw-cli ls Node 2>/dev/null | grep -q "node.name = \"$1\""; }
defaultIs() {
    pw-metadata -n default 0 "default.audio.$1" 2>/dev/null | grep -q "\"name\":\"$2\""
}

startDaemons() {
    local dir="$1" pulse="$2"
    pipewire >"$dir/log/pipewire.log" 2>&1 &
    echo $! >"$dir/pids/pipewire"
    waitUntil 100 pw-cli info 0 || die "pipewire did not start"
    wireplumber >"$dir/log/wireplumber.log" 2>&1 &
    echo $! >"$dir/pids/wireplumber"
    if [[ "$pulse" == 1 ]]; then
        pipewire-pulse >"$dir/log/pipewire-pulse.log" 2>&1 &
        echo $! >"$dir/pids/pipewire-pulse"
    fi
    waitUntil 100 pw-metadata -n default 0
}

createNodes() {
    local dir="$1" channels="$2" toneApp="$3" secondMic="${4:-0}" oneDevice="${5:-0}"
    local positions group=""
    [[ "$oneDevice" == 1 ]] && group="node.group=tern-duplex"
    case "$channels" in
        1) positions="[ MONO ]" ;;
        2) positions="[ FL FR ]" ;;
        3) positions="[ FL FR FC ]" ;;
        *) die "mic channels must be 1, 2 or 3" ;;
    esac
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=tern-speaker node.description=tern-speaker media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] $group }" >/dev/null
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=tern-second node.description=tern-second media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] }" >/dev/null
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=tern-mic node.description=tern-mic media.class=Audio/Source/Virtual object.linger=true audio.position=$positions $group }" >/dev/null
    waitUntil 100 nodeExists tern-mic || die "virtual nodes did not appear"
    pw-metadata -n default 0 default.configured.audio.sink '{"name":"tern-speaker"}' Spa:String:JSON >/dev/null
    pw-metadata -n default 0 default.configured.audio.source '{"name":"tern-mic"}' Spa:String:JSON >/dev/null
    waitUntil 100 defaultIs sink tern-speaker || die "default sink not set"
    waitUntil 100 defaultIs source tern-mic || die "default source not set"

    # The tone is linked by hand: nothing routes playback into a virtual source on its own.
    if [[ -n "$toneApp" ]]; then
        "$toneApp" --app-id org.tern.mictone --freq "$MIC_FREQ" --level "$MIC_LEVEL" \
            --channels "$channels" --no-record --no-autoconnect --no-stdin --node-name tern-mic-tone \
            </dev/null >"$dir/log/mic-tone.log" 2>&1 &
        echo $! >"$dir/pids/mic-tone"
        waitUntil 100 grep -q ready "$dir/log/mic-tone.log" || die "mic tone did not start"
        linkTone "$channels" tern-mic-tone tern-mic
    fi
    [[ "$secondMic" == 1 ]] || return 0
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=tern-mic2 node.description=\"Tern headset\" media.class=Audio/Source/Virtual object.linger=true audio.position=[ MONO ] }" >/dev/null
    waitUntil 100 nodeExists tern-mic2 || die "the second microphone did not appear"
    if [[ -n "$toneApp" ]]; then
        "$toneApp" --app-id org.tern.mic2tone --freq "$MIC2_FREQ" --level "$MIC_LEVEL" \
            --channels 1 --no-record --no-autoconnect --no-stdin --node-name tern-mic2-tone \
            </dev/null >"$dir/log/mic2-tone.log" 2>&1 &
        echo $! >"$dir/pids/mic2-tone"
        waitUntil 100 grep -q ready "$dir/log/mic2-tone.log" || die "mic2 tone did not start"
        linkTone 1 tern-mic2-tone tern-mic2
    fi
}

linkTone() {
    local channels="$1" from="$2" to="$3" ports
    case "$channels" in
        1) ports="MONO" ;;
        2) ports="FL FR" ;;
        3) ports="FL FR FC" ;;
    esac
    for p in $ports; do
        waitUntil 50 pw-link "$from:output_$p" "$to:input_$p" ||
            die "cannot link $from ($p)"
    done
}

# A process that has exited but is not reaped yet (a zombie) counts as gone.
alive() {
    local state
    state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" || return 1
    [[ -n "$state" && "$state" != Z ]]
}

stopPid() {
    local f="$1"
    [[ -f "$f" ]] || return 0
    local pid
    pid="$(cat "$f")"
    kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 60; i++)); do
        alive "$pid" || break
        sleep 0.05
    done
    alive "$pid" && kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
}

cmd="${1:-}"
shift || true
case "$cmd" in
    start)
        dir="" channels=2 pulse=0 toneApp="" secondMic=0 oneDevice=0
        for cand in "$here/../build/tests/tern_test_call_app" \
            "$here/../build-pw/tests/tern_test_call_app"; do
            [[ -x "$cand" ]] && { toneApp="$cand"; break; }
        done
        while [[ $# -gt 0 ]]; do
            case "$1" in
                --dir) dir="$2"; shift 2 ;;
                --mic-channels) channels="$2"; shift 2 ;;
                --pulse) pulse=1; shift ;;
                --tone-app) toneApp="$2"; shift 2 ;;
                --second-mic) secondMic=1; shift ;;
                --one-device) oneDevice=1; shift ;;
                *) die "unknown option $1" ;;
            esac
        done
        [[ -n "$dir" ]] || dir="$(mktemp -d /tmp/tern-pw-XXXXXX)"
        [[ -z "$toneApp" ]] || toneApp="$(realpath "$toneApp")"
        # A half-started session leaves nothing running behind.
        trap 'rc=$?; if [[ $rc -ne 0 ]]; then "$0" stop "$dir"; fi' EXIT
        mkdir -p "$dir/run" "$dir/state" "$dir/config" "$dir/log" "$dir/pids"
        chmod 700 "$dir/run"
        eval "$(envOf "$dir")"
        echo "$channels" >"$dir/mic-channels"
        echo "$pulse" >"$dir/pulse"
        echo "$toneApp" >"$dir/tone-app"
        echo "$secondMic" >"$dir/second-mic"
        echo "$oneDevice" >"$dir/one-device"
        dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --print-pid \
            >"$dir/pids/dbus" 2>"$dir/log/dbus.log" || die "dbus-daemon did not start"
        startDaemons "$dir" "$pulse"
        createNodes "$dir" "$channels" "$toneApp" "$secondMic" "$oneDevice"
        echo "$dir"
        ;;
    env)
        [[ -n "${1:-}" ]] || die "usage: env DIR"
        envOf "$1"
        ;;
    restart-daemon)
        dir="${1:?usage: restart-daemon DIR}"
        eval "$(envOf "$dir")"
        stopPid "$dir/pids/mic-tone"
        stopPid "$dir/pids/mic2-tone"
        stopPid "$dir/pids/pipewire-pulse"
        stopPid "$dir/pids/wireplumber"
        stopPid "$dir/pids/pipewire"
        startDaemons "$dir" "$(cat "$dir/pulse")"
        createNodes "$dir" "$(cat "$dir/mic-channels")" "$(cat "$dir/tone-app")" \
            "$(cat "$dir/second-mic" 2>/dev/null || echo 0)" \
            "$(cat "$dir/one-device" 2>/dev/null || echo 0)"
        ;;
    stop)
        dir="${1:?usage: stop DIR}"
        [[ -d "$dir/pids" ]] || exit 0
        for p in mic-tone mic2-tone pipewire-pulse wireplumber pipewire dbus; do
            stopPid "$dir/pids/$p"
        done
        rm -rf "$dir"
        ;;
    *)
        die "usage: pw-session.sh start|env|stop|restart-daemon"
        ;;
esac
