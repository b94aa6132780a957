#!/usr/bin/env bash
# Installs the Debian packages the recorder and its tests need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format clang-tidy clang python3
  libgtest-dev libgmock-dev
  libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin wireplumber pipewire-pulse
  libvo-aacenc-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
  nlohmann-json3-dev libutf8proc-dev libsystemd-dev dbus-daemon dbus
  clang libclang-rt-14-dev lintian
  libspeexdsp-dev espeak-ng alsa-utils libpipewire-0.3-modules pulseaudio-utils nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
