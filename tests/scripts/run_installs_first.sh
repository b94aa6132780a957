#!/usr/bin/env bash
# scripts/run.sh on a machine without the packages: stand-ins for dpkg-query (every package
# missing), apt-get and sudo record what happens, and a stand-in cmake ends the run where the
# build would start. The install must come first and name every package the build needs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
bin="$scratch/bin"
log="$scratch/log"
mkdir -p "$bin"
: >"$log"

cat >"$bin/dpkg-query" <<'STANDIN'
#!/bin/sh
exit 1
STANDIN
cat >"$bin/apt-get" <<STANDIN
#!/bin/sh
echo "apt-get \$*" >>"$log"
STANDIN
cat >"$bin/sudo" <<'STANDIN'
#!/bin/sh
exec "$@"
STANDIN
for tool in cmake ninja; do
    cat >"$bin/$tool" <<STANDIN
#!/bin/sh
echo "$tool" >>"$log"
exit 3
STANDIN
done
chmod +x "$bin"/*

status=0
PATH="$bin:$PATH" TERN_BUILD_DIR="$scratch/build" "$root/scripts/run.sh" 1 5 \
    >"$scratch/out" 2>&1 || status=$?

fail() {
    echo "FAIL: $*"
    echo "--- calls:"
    cat "$log"
    echo "--- output:"
    cat "$scratch/out"
    exit 1
}
[ "$status" -ne 0 ] || fail "run.sh went on past the stand-in cmake"
mapfile -t calls <"$log"
[ "${#calls[@]}" -ge 3 ] || fail "expected apt-get update, apt-get install, then cmake"
[[ "${calls[0]}" == "apt-get update"* ]] || fail "the first call is not apt-get update"
[[ "${calls[1]}" == "apt-get install"* ]] || fail "the second call is not apt-get install"
[ "${calls[2]}" = "cmake" ] || fail "cmake does not follow the install"
for package in cmake ninja-build nlohmann-json3-dev libpipewire-0.3-dev libvo-aacenc-dev \
    libavformat-dev libutf8proc-dev libsystemd-dev pipewire wireplumber; do
    grep -qw -- "$package" <<<"${calls[1]}" || fail "the install leaves out $package"
done
echo "run.sh installs the missing packages before it builds"
