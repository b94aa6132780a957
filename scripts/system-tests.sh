#!/usr/bin/env bash
# Runs the PipeWire system tests of the build in $1 and gives a failed one a second run. On a
# loaded machine a test's own player can miss graph cycles; a fault of the recorder fails both
# runs, and both runs' output is kept. The tests that needed the second run are printed by name
# and written to $1/system-reruns.txt, the list of the run before moved to
# $1/system-reruns.previous.txt; a test on both lists fails the run: a fault that fails one run in
# three must not pass unseen. Extra arguments go to ctest (-j, a label filter).
set -euo pipefail
build=$1
shift
reruns="$build/system-reruns.txt"
previous="$build/system-reruns.previous.txt"
if [ -f "$reruns" ]; then mv "$reruns" "$previous"; fi
: >"$reruns"
failed_log="$build/Testing/Temporary/LastTestsFailed.log"
rm -f "$failed_log"
if ! ctest --test-dir "$build" -L system --output-on-failure "$@"; then
  if [ ! -s "$failed_log" ]; then
    echo "system tests: ctest failed without a list of failed tests" >&2
    exit 1
  fi
  # "NUMBER:NAME"; a parameterised test's name carries its parameter as printed, which may be
  # raw bytes that change from build to build: the name alone identifies it.
  sed -e 's/^[0-9]*://' -e 's/ *# GetParam() = .*$//' "$failed_log" | sort -u >"$reruns"
  echo "system tests that needed a second run:"
  sed 's/^/  /' "$reruns"
  ctest --test-dir "$build" --rerun-failed --output-on-failure "$@"
else
  echo "system tests: none needed a second run"
fi
if [ -f "$previous" ]; then
  twice=$(comm -12 <(sort -u "$previous") "$reruns")
  if [ -n "$twice" ]; then
    echo "system tests that needed a second run in this run and in the one before:"
    echo "$twice" | sed 's/^/  /'
    exit 1
  fi
fi
