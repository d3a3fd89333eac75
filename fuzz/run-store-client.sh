#!/usr/bin/env bash
# Builds and runs the register's record fuzz target (request journal, host
# plan, recovery-read relations) for a bounded time.
#   fuzz/run-store-client.sh [seconds]
# Small grammars: ten seconds cover them, so a longer time is only taken
# from STORE_CLIENT_FUZZ_SECONDS. Needs clang 16 (clang-16, libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${STORE_CLIENT_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/store_client
mkdir -p "$out/corpus"
code=(src/store_client/request_journal.cpp src/store_client/recovery_reads.cpp src/db_crypto/host_plan.cpp
      src/store_service/protocol/command_request.cpp src/store_service/protocol/record_reader.cpp
      src/db_crypto/crypto.cpp src/common/durable_write.cpp src/common/canonical_json.cpp)
echo "fuzz: building store_client_records with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/store_client/client_records_fuzz.cpp "${code[@]}" -lcrypto -o "$out/fuzz_store_client_records"
printf '%s' '[{"operationId":"0193b7e2-0000-7000-8000-000000000001","command":"@emp-1:sales.commitSale","args":[{"saleId":"s","a":[]}]},{"operationId":"0193b7e2-0000-7000-8000-000000000002","command":"@emp-1:heldSales.recallCart","args":["h",null]}]' > "$out/corpus/seed-journal"
printf '%s' '[{"operationId":"x","command":"@e:shiftCashAttempts.resolveCashMovement","args":["s",{"movementId":"m"}]}]' > "$out/corpus/seed-resolve"
printf '%s' '{"version":1,"adopt":false}' > "$out/corpus/seed-plan"
echo "fuzz: running store_client_records for ${seconds}s"
cd "$out"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_store_client_records -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 corpus
