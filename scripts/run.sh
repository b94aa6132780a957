#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh), builds the recorder and records 20 s in
# 5 s segments, printing every event and then the manifest's path. When no audio server runs, a private session is started with the test call
# application holding the microphone and playing a tone, and torn down afterwards.
#
#   scripts/run.sh [SECONDS] [SEGMENT_SECONDS]      (defaults: 20 and 5)
#   TERN_BUILD_DIR selects the build directory (default: build).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TERN_BUILD_DIR:-$root/build}"
seconds="${1:-20}"
segment="${2:-5}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" tern-recorder tern_test_call_app >/dev/null

session=""
appPid=""
cleanup() {
    [[ -n "$appPid" ]] && kill "$appPid" 2>/dev/null || true
    [[ -n "$session" ]] && "$root/scripts/pw-session.sh" stop "$session" || true
}
trap cleanup EXIT

if ! pw-cli info 0 >/dev/null 2>&1; then
    session="$("$root/scripts/pw-session.sh" start --tone-app "$build/tests/tern_test_call_app" |
        tail -n 1)"
    eval "$("$root/scripts/pw-session.sh" env "$session")"
    # The call: records from the virtual microphone and plays a tone to the default speaker.
    # Its input stays open for the whole run (its end of input would end the call).
    mkfifo "$session/call-in"
    "$build/tests/tern_test_call_app" --app-id org.tern.testcall --freq 440 --level 0.25 \
        <"$session/call-in" >"$session/log/call.log" 2>&1 &
    appPid=$!
    exec 9>"$session/call-in"
    for ((i = 0; i < 100; i++)); do
        grep -q ready "$session/log/call.log" && break
        sleep 0.1
    done
    grep -q ready "$session/log/call.log" || { echo "run.sh: the call application did not start" >&2; exit 1; }
fi

dir="$(mktemp -d /tmp/tern-recording-XXXXXX)"
{
    printf '{"cmd":"start","dir":"%s","segmentSeconds":%s}\n' "$dir" "$segment"
    sleep "$seconds"
    printf '{"cmd":"stop"}\n'
} | "$build/tern-recorder"

echo "manifest: $dir/manifest.json"
