#!/usr/bin/env bash
# Builds and runs the PIN recovery reply fuzz target (the recovery service's
# and the store's answers) for a bounded time.
#   fuzz/run-pin-recovery.sh [seconds]
# Small decoders: ten seconds cover them, so a longer time is only taken
# from PIN_RECOVERY_FUZZ_SECONDS. Needs clang 16 (clang-16, libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${PIN_RECOVERY_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/pin_recovery
mkdir -p "$out/corpus" "$out/findings"
code=(src/pin_recovery/recovery_replies.cpp src/common/canonical_json.cpp)
echo "fuzz: building recovery_replies with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/pin_recovery/fuzz_recovery_replies.cpp "${code[@]}" -o "$out/fuzz_recovery_replies"
cp -n fuzz/pin_recovery/seeds/* "$out/corpus/" 2>/dev/null || true
echo "fuzz: running recovery_replies for ${seconds}s"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/fuzz_recovery_replies" -dict=fuzz/pin_recovery/replies.dict -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/findings/" -print_final_stats=1 "$out/corpus"
