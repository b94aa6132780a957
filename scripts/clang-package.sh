#!/usr/bin/env bash
# A Clang Release build (warnings as errors, Debian's hardening flags) of the binary and the unit
# tests, which it runs; then the Debian package made from that build with CPack, checked with
# dpkg -I and lintian, installed, and run from its installed path (--version, --help, selftest).
# The package is removed again at the end unless KEEP_PACKAGE=1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build-clang
jobs=$(nproc)
# Debian's hardening flags (fortify, stack protector, bind-now, read-only relocations) and a
# position-independent executable; -g goes, as the package ships the binary stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flag() { dpkg-buildflags --get "$1" | sed -e 's/\(^\| \)-g\( \|$\)/ /'; }
cppflags="$(flag CPPFLAGS)"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTERN_WERROR=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_C_FLAGS="$(flag CFLAGS) $cppflags" -DCMAKE_CXX_FLAGS="$(flag CXXFLAGS) $cppflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" >/dev/null
ninja -C "$build" -j"$jobs" tern-recorder tern_tests manual
ctest --test-dir "$build" -L unit --output-on-failure -j"$jobs"

(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build"/tern-recorder_*.deb | head -n 1)"
echo "package: $deb"
info="$(dpkg -I "$deb")"
echo "$info" | grep -E '^ (Package|Version|Architecture|Depends):'
depends="$(echo "$info" | sed -n 's/^ Depends: //p')"
for needed in pipewire wireplumber libpipewire-0.3 libavformat libavcodec libswresample \
    libavutil libutf8proc libsystemd libc6 libstdc++6; do
    grep -q "$needed" <<<"$depends" || { echo "the package does not depend on $needed"; exit 1; }
done
# VisualOn's encoder is the benchmark's anchor only.
if grep -q vo-aacenc <<<"$depends"; then echo "the package depends on libvo-aacenc"; exit 1; fi
# Debian's checks of the package: any error or warning fails the build.
lintian --fail-on error,warning --tag-display-limit 0 "$deb"
contents="$(dpkg -c "$deb")"
share=./usr/share/tern-recorder
for path in ./usr/bin/tern-recorder ./usr/share/man/man1/tern-recorder.1.gz \
    ./usr/share/doc/tern-recorder/copyright ./usr/share/doc/tern-recorder/changelog.gz \
    ./usr/share/doc/tern-recorder/README.md ./usr/share/doc/tern-recorder/examples/client.py \
    $share/docs/protocol.md $share/docs/performance.md $share/docs/protocol.schema.json \
    $share/clients/node/package.json $share/clients/node/src/index.js \
    $share/clients/node/src/index.d.ts $share/clients/node/src/protocol.d.ts; do
    grep -q " $path\$" <<<"$contents" || { echo "the package lacks $path"; exit 1; }
done
# The README's links (docs/...) resolve from the documentation folder too.
grep -q " ./usr/share/doc/tern-recorder/docs -> ../../tern-recorder/docs\$" <<<"$contents" ||
    { echo "the package lacks the docs link in /usr/share/doc/tern-recorder"; exit 1; }
# The whole docs/ folder, as in the tree.
for doc in $(git ls-files docs); do
    grep -q " ./usr/share/tern-recorder/$doc\$" <<<"$contents" || { echo "the package lacks $doc"; exit 1; }
done
# Our code is MIT-licensed, in the machine-readable copyright format.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tern-recorder/copyright |
    grep -qx "License: MIT" || { echo "the copyright file does not name MIT"; exit 1; }

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "$(realpath "$deb")" >/dev/null
remove() {
    [ "${KEEP_PACKAGE:-0}" = 1 ] || "${sudo_cmd[@]}" dpkg -r tern-recorder >/dev/null
}
trap remove EXIT

installed=/usr/bin/tern-recorder
version="$("$installed" --version)"
echo "installed: $version"
grep -qx "tern-recorder [0-9.]* (protocol 1)" <<<"$version"
"$installed" --help | grep -q "recover DIR"
# Every installed path that the help names is there.
for named in $("$installed" --help | grep -o '/usr/share/[^ ;,]*'); do
    [ -e "$named" ] || { echo "--help names $named, which the package does not install"; exit 1; }
done
scratch="$(mktemp -d)"
"$installed" selftest "$scratch/selftest" | tee "$scratch/report"
python3 - "$scratch/report" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
assert report["event"] == "selftest", report
assert report["segments"] and all(s["shaMatches"] for s in report["segments"]), report
EOF
# The installed Node client drives the installed recorder.
if command -v node >/dev/null; then
    TERN_RECORDER_BIN="$installed" node --input-type=module -e "
        import { Recorder } from '/usr/share/tern-recorder/clients/node/src/index.js';
        const rec = await Recorder.spawn();
        const answer = await rec.permissions();
        if (answer.event !== 'permissions') throw new Error('no permissions answer');
        const exit = await rec.quit();
        if (exit.code !== 0) throw new Error('exit ' + exit.code);
        console.log('installed node client: ready, permissions, quit');"
fi
rm -rf "$scratch"
echo "package installed and run"
