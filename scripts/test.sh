#!/usr/bin/env bash
# Installs what is missing, builds (GCC Release), and runs every test (the system tests start
# their own private PipeWire session). With --sanitize: an address+undefined build of the unit and
# protocol tests instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTERN_SANITIZE=address >/dev/null
  ninja -C build-asan -j"$jobs" tern-recorder tern_tests
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"
  exit 0
fi

# Release, as packagers build it, with warnings as errors as in every build of ours.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERN_WERROR=ON >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
