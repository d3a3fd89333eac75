#!/usr/bin/env bash
# Builds and runs the cloud reply fuzz target (the maker cloud's backup
# answers and the account service's approval answers) for a bounded time.
#   fuzz/run-cloud-backup.sh [seconds]
# Small decoders: ten seconds cover them, so a longer time is only taken
# from CLOUD_BACKUP_FUZZ_SECONDS. Needs clang 16 (clang-16, libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${CLOUD_BACKUP_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/cloud_backup
mkdir -p "$out/corpus" "$out/findings"
code=(src/cloud_backup/cloud_replies.cpp src/backup_recovery/recovery_replies.cpp src/common/base64.cpp
      src/common/ids.cpp src/common/canonical_json.cpp)
echo "fuzz: building cloud_replies with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/cloud_backup/fuzz_cloud_replies.cpp "${code[@]}" -lcrypto -o "$out/fuzz_cloud_replies"
cp -n fuzz/cloud_backup/seeds/* "$out/corpus/" 2>/dev/null || true
echo "fuzz: running cloud_replies for ${seconds}s"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/fuzz_cloud_replies" -dict=fuzz/cloud_backup/replies.dict -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/findings/" -print_final_stats=1 "$out/corpus"
