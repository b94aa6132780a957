#!/usr/bin/env bash
# Checks that the tree reads top-down: no folder includes a header of a folder above it.
#
#   app/ > recording/ watch/ selftest/ > capture/ stream/ > echo/ > base/ > platform/ (and its
#   backends)
#
#   scripts/check-layers.sh [ROOT]     checks ROOT (default: the repository), lists every upward
#                                      include and exits 1 when there is one
#   scripts/check-layers.sh --self-test  plants an upward include in a scratch tree and checks
#                                      that it is caught
set -euo pipefail

rank() {
    case "$1" in
        app) echo 6 ;;
        recording | watch | selftest) echo 5 ;;
        capture | stream) echo 4 ;;
        echo) echo 3 ;;
        base) echo 2 ;;
        platform) echo 1 ;;
        *) echo 0 ;;
    esac
}

check() {
    local root="$1" bad=0 file line folder included target
    while IFS= read -r file; do
        folder="${file%%/*}"
        while IFS= read -r line; do
            included="$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")"
            [[ "$included" == */* ]] || continue # a sibling header of the same folder
            target="$(rank "${included%%/*}")"
            # A header outside the layers (tests/, bench/) is above every layer as well.
            if [[ "$target" == 0 || "$target" -gt "$(rank "$folder")" ]]; then
                echo "upward include: $file: $line"
                bad=1
            fi
        done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root/$file" || true)
    done < <(cd "$root" && find app recording watch selftest capture stream echo base platform \
        -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
    return "$bad"
}

if [[ "${1:-}" == "--self-test" ]]; then
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/base" "$scratch/echo" "$scratch/stream" "$scratch/platform/pipewire"
    printf '#include "platform/clock.h"\n' >"$scratch/base/events.h"
    printf '#include "base/events.h"\n#include "platform/fft.h"\n' >"$scratch/echo/filter.cpp"
    printf '#include "echo/filter.h"\n#include "platform/pcm.h"\n' >"$scratch/stream/levels.cpp"
    printf '#include "platform/audio_hal.h"\n' >"$scratch/platform/pipewire/pw_audio.cpp"
    check "$scratch" >/dev/null || { echo "self-test: a clean tree was refused"; exit 1; }
    # echo/ sits below stream/: the canceller must not reach up into the stream it serves.
    printf '#include "stream/levels.h"\n' >>"$scratch/echo/filter.cpp"
    if out="$(check "$scratch")"; then
        echo "self-test: echo/ including stream/ went unnoticed"
        exit 1
    fi
    grep -q 'echo/filter.cpp: #include "stream/levels.h"' <<<"$out" ||
        { echo "self-test: the report does not name the include: $out"; exit 1; }
    sed -i '$d' "$scratch/echo/filter.cpp"
    printf '#include "stream/levels.h"\n' >>"$scratch/platform/pipewire/pw_audio.cpp"
    if out="$(check "$scratch")"; then
        echo "self-test: platform/ including stream/ went unnoticed"
        exit 1
    fi
    grep -q 'platform/pipewire/pw_audio.cpp: #include "stream/levels.h"' <<<"$out" ||
        { echo "self-test: the report does not name the include: $out"; exit 1; }
    echo "self-test: upward include caught"
    exit 0
fi

root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
if check "$root"; then
    echo "layers: no folder includes one above it"
else
    exit 1
fi
