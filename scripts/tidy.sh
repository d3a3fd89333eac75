#!/usr/bin/env bash
# clang-tidy over every translation unit of a configured build (default
# build-test) but the ones the build generates, JOBS at a time, with the
# checks of .clang-tidy. Prints the findings and fails when there is any.
#
#   scripts/tidy.sh [BUILD_DIR] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
jobs=${2:-$(nproc)}
tidy=${CLANG_TIDY:-clang-tidy-16}

[[ -f $build/compile_commands.json ]] || { echo "tidy: no $build/compile_commands.json; build $build first" >&2; exit 2; }
build_abs=$(realpath "$build")

# A unit's findings are printed together once it is done, so that parallel
# runs do not interleave their lines.
python3 - "$build/compile_commands.json" "$build_abs" <<'PY' |
import json, os, sys
build = sys.argv[2] + os.sep
files = {os.path.join(e["directory"], e["file"]) for e in json.load(open(sys.argv[1]))}
for f in sorted(files):
    if not os.path.realpath(f).startswith(build):
        print(f)
PY
  xargs -r -d '\n' -n 1 -P "$jobs" sh -c 'out=$("$0" -p "$1" --quiet "$2" 2>&1) || { printf "%s\n" "$out"; exit 1; }' "$tidy" "$build" ||
  { echo "tidy: findings above" >&2; exit 1; }
