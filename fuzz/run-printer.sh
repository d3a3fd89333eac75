#!/usr/bin/env bash
# Builds the receipt fuzz target with clang in its own build directory and
# runs it for a bounded time (FUZZ_SECONDS, default 60), seeded with the
# golden receipt documents. Findings land in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz-printer}
seconds=${FUZZ_SECONDS:-60}
cxx=${CXX:-}
if [[ -z $cxx ]]; then
  for c in clang++-16 clang++; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
[[ -n $cxx ]] || { echo "clang++ not found" >&2; exit 1; }

cmake -S fuzz/printer -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DVORTHANE_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-4}"

corpus=$build/corpus
mkdir -p "$corpus" "$build/findings"
cp -n tests/printer/golden/*.json "$corpus/" 2>/dev/null || true
exec "$build/fuzz_receipt" "$corpus" -dict=fuzz/printer/receipt.dict -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -max_total_time="$seconds" -artifact_prefix="$build/findings/" -print_final_stats=1
