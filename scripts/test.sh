#!/usr/bin/env bash
# Installs what is missing, builds (GCC Release), and runs every test (the system tests and the
# Node client's tests start their own private PipeWire session), then checks every line the
# recorder wrote in them against docs/protocol.schema.json. With --sanitize: an address+undefined
# build of the unit and protocol tests instead, leak detection on; with --sanitize-system: the
# system tests in that build; with --fuzz: the fuzz targets for a bounded time; with --tsan: a
# thread-sanitizer build of the unit tests that use threads.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTERN_SANITIZE=address >/dev/null
  ninja -C build-asan -j"$jobs" tern-recorder tern_tests
  # Every line of the suppressions file says which library's one-time allocation it covers.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"
  exit 0
fi

# ---- the PipeWire system tests once under the same address+undefined build (after --sanitize,
# whose build it reuses), with a failed test given its second run as in the Release run.
if [ "${1:-}" = "--sanitize-system" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTERN_SANITIZE=address >/dev/null
  ninja -C build-asan -j"$jobs" tern-recorder tern_system_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    scripts/system-tests.sh build-asan -j"$jobs"
  exit 0
fi

# ---- fuzzing: libFuzzer (clang) on the command path and the event writer, 30 s each, from
# the protocol's own lines in fuzz/corpus; what it finds lands in build-fuzz/crash-*.
if [ "${1:-}" = "--fuzz" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTERN_FUZZ=ON >/dev/null
  ninja -C build-fuzz -j"$jobs" fuzz_command fuzz_events
  for target in command events; do
    work="build-fuzz/corpus-$target"
    mkdir -p "$work"
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build-fuzz/fuzz/fuzz_$target" -max_total_time="${TERN_FUZZ_SECONDS:-30}" -max_len=8192 \
      -artifact_prefix=build-fuzz/ -print_final_stats=1 "$work" "fuzz/corpus/$target"
  done
  exit 0
fi

# ---- threads: a ThreadSanitizer build of the unit tests of the queues, the event output, the
# writers, the captures, the recorder, the watch and the test backend's graph thread.
if [ "${1:-}" = "--tsan" ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERN_SANITIZE=thread \
    >/dev/null
  ninja -C build-tsan -j"$jobs" tern_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan -L unit \
    -R '^(SerialQueue|RepeatingTimer|GlobalQueue|LineOutput|Emit|HandOffRing|Writer|MicCaptureTest|CallTapTest|RecorderTest|WatcherTest|TestAudioBackend)\.' \
    --output-on-failure -j"$jobs"
  exit 0
fi

# Release, as packagers build it, with warnings as errors as in every build of ours.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERN_WERROR=ON >/dev/null
ninja -C build -j"$jobs"
# Every line the recorder writes in the tests goes to one file, checked against the protocol's
# schema once they have run.
export TERN_EVENT_LOG="$PWD/build/protocol-lines.jsonl"
rm -f "$TERN_EVENT_LOG"
ctest --test-dir build -LE system --output-on-failure -j"$jobs"
# The system tests play and record real audio through a private audio server: a failed one runs
# once more, and the tests that needed it are listed (scripts/system-tests.sh).
scripts/system-tests.sh build -j"$jobs"

# The Node client: its generated declarations current with the schema, then its tests against
# the built recorder on a private session (given a second run, as the system tests are).
node clients/node/tools/gen-protocol.js --check
# The declarations compile as a TypeScript parent uses them (the lockfile's compiler).
if command -v npm >/dev/null; then
  (cd clients/node && npm ci --no-audit --no-fund --silent && npm run --silent typecheck)
else
  echo "npm is not installed: the Node client's type check is skipped"
fi
export TERN_RECORDER_BIN="$PWD/build/tern-recorder"
node --test clients/node/test/*.test.js ||
  { echo "the Node client's tests failed; running them once more"; node --test clients/node/test/*.test.js; }
node clients/node/tools/check-events.js "$TERN_EVENT_LOG"
