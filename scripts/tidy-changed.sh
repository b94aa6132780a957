#!/usr/bin/env bash
# clang-tidy, with the checks of .clang-tidy, on the lines of C++ files that differ from a base:
# $TERN_TIDY_BASE, else where this branch left main, else (on main itself, or on a branch main
# has taken in whole) the previous commit. The compile commands come from the build in $1;
# $TERN_TIDY_JOBS files at a time (2 by default). Any warning fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
base=${TERN_TIDY_BASE:-}
if [ -z "$base" ]; then
  if git rev-parse -q --verify main >/dev/null; then base=$(git merge-base HEAD main); fi
  # On main itself, or on a branch main has taken in whole: the last commit.
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then base=HEAD~1; fi
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json; build first" >&2
  exit 1
fi
# The build's flags are GCC's; clang-tidy's own compiler does not know some of them. An unknown
# warning option it skips; an unknown code-generation flag (the echo layer's vectoriser cost
# model) would stop it on every file that has it, so those go from a copy of the commands.
commands=$(mktemp -d)
trap 'rm -rf "$commands"' EXIT
sed 's/ -fvect-cost-model=[a-z]*//g' "$build/compile_commands.json" >"$commands/compile_commands.json"
out=$(git diff -U0 "$base" -- '*.cpp' '*.h' |
  clang-tidy-diff-14.py -p1 -path "$commands" -quiet -j "${TERN_TIDY_JOBS:-2}" \
    -extra-arg=-Wno-unknown-warning-option 2>&1 || true)
# A file clang-tidy could not process counts as a finding: otherwise it would pass unread.
found=$(printf '%s\n' "$out" | grep -E ': (warning|error): |^Error while processing ' || true)
if [ -n "$found" ]; then
  printf '%s\n' "$out"
  echo "tidy: $(printf '%s\n' "$found" | wc -l) findings on lines changed since $(git rev-parse --short "$base")"
  exit 1
fi
echo "tidy: nothing found on lines changed since $(git rev-parse --short "$base")"
