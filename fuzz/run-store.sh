#!/usr/bin/env bash
# Builds and runs the store server's record fuzz target (snapshot manifest
# and identity, register connection, command request, listen address) for a
# bounded time.
#   fuzz/run-store.sh [seconds]
# Small grammars: ten seconds cover them, so a longer time is only taken
# from STORE_FUZZ_SECONDS. Needs clang 16 (clang-16, libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${STORE_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/store
mkdir -p "$out/corpus"
code=(src/store_service/backup/snapshot_records.cpp src/store_service/protocol/command_request.cpp
      src/store_service/protocol/register_connection.cpp src/store_service/protocol/record_reader.cpp
      src/store_service/protocol/socket_address.cpp src/db_crypto/crypto.cpp src/common/durable_write.cpp src/common/canonical_json.cpp)
echo "fuzz: building store_records with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/store/store_records_fuzz.cpp "${code[@]}" -lcrypto -o "$out/fuzz_store_records"
printf '%s' '{"version":1,"database":"vorthane-store-20260101-000000-0193b7e2-0000-7000-8000-000000000001.db.enc","databaseHash":"00","identity":null,"identityHash":null}' > "$out/corpus/seed-manifest"
printf '%s' '{"certificate":"-----BEGIN CERTIFICATE-----","privateKey":"k","localRegister":"{}"}' > "$out/corpus/seed-identity"
printf '%s' '{"storeId":"s","registerId":"legacy","deviceId":"d","credential":"c","certificatePem":"p","endpoint":"127.0.0.1:43200"}' > "$out/corpus/seed-connection"
printf '%s' '{"operationId":"0193b7e2-0000-7000-8000-000000000001","command":"sales.commitSale","args":[{"b":1,"a":[]}]}' > "$out/corpus/seed-command"
printf '%s' '[fe80::1]:43200' > "$out/corpus/seed-listen"
echo "fuzz: running store_records for ${seconds}s"
cd "$out"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_store_records -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 corpus
