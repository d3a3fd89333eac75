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
# Web benchmarks are plain node scripts; bundle.mjs is their shared helper and
# ops-bench.ts is bundled and run by run-ops-bench.mjs.
for script in web/bench/*.mjs; do
  [[ -f $script && $(basename "$script") != bundle.mjs ]] || continue
  echo "== $script"
  (cd web && node "${script#web/}")
done
# OCR in the real window needs the end-to-end harness (a private X server).
if command -v Xvfb >/dev/null && [[ -x $build/bin/vorthanepos ]]; then
  echo "== bench/ocr/ocr-window.bench.mjs"
  VORTHANE_E2E_TESTS=bench/ocr/ocr-window.bench.mjs e2e/run.sh "$build"
fi
