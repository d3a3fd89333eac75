#!/usr/bin/env bash
# Builds the PIN recovery reply fuzz target with clang in its own build
# directory and runs it for a bounded time: a third of FUZZ_SECONDS (10 s
# when the suite gives 30), seeded with typical replies. Findings land in the
# build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz-pin-recovery}
seconds=$(( ${FUZZ_SECONDS:-30} / 3 ))
(( seconds >= 1 )) || seconds=1
cxx=${CXX:-}
if [[ -z $cxx ]]; then
  for c in clang++-16 clang++; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
[[ -n $cxx ]] || { echo "clang++ not found" >&2; exit 1; }

cmake -S fuzz/pin_recovery -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DVORTHANE_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-4}"

corpus=$build/corpus
mkdir -p "$corpus" "$build/findings"
cp -n fuzz/pin_recovery/seeds/* "$corpus/" 2>/dev/null || true
exec "$build/fuzz_recovery_replies" "$corpus" -dict=fuzz/pin_recovery/replies.dict -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -max_total_time="$seconds" -artifact_prefix="$build/findings/" -print_final_stats=1
