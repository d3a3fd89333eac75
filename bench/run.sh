#!/usr/bin/env bash
# Runs every benchmark once and prints its report: the native ones built under
# <build>/bench/*/bench_*, and the web ones in web/bench/*.mjs. Benchmarks only
# report; they never fail on a figure.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
for exe in "$build"/bench/*/bench_*; do
  [[ -x $exe && -f $exe ]] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
for script in web/bench/*.mjs web/bench/*.ts; do
  [[ -f $script ]] || continue
  echo "== $script"
  (cd web && npx --no-install tsx "${script#web/}" 2>/dev/null || node "${script#web/}")
done
