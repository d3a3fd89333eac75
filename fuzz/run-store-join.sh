#!/usr/bin/env bash
# Builds and runs the joining register's reader target (pairing replies, the
# pending join, resolved store services, typed endpoints) for a bounded time.
#   fuzz/run-store-join.sh [seconds]
# Small grammars: ten seconds cover them, so a longer time is only taken
# from STORE_JOIN_FUZZ_SECONDS. Needs clang 16 (clang-16, libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${STORE_JOIN_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/store_join
mkdir -p "$out/corpus"
code=(src/store_client/join_records.cpp src/store_client/discovery.cpp src/lan_sync/pairing_key.cpp
      src/store_service/protocol/register_connection.cpp src/store_service/protocol/record_reader.cpp
      src/store_service/protocol/socket_address.cpp src/db_crypto/crypto.cpp src/common/durable_write.cpp
      src/common/canonical_json.cpp)
echo "fuzz: building store_join with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/store_client/join_fuzz.cpp "${code[@]}" -lcrypto -o "$out/fuzz_store_join"
printf '\000%s' '{"storeId":"s","certificate":"pem"}' > "$out/corpus/seed-info"
printf '\000%s' '{"state":"complete","encrypted":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677"}' > "$out/corpus/seed-result"
printf '\001%s' '{"endpoint":"192.168.1.50:43200","hello":{"requestId":"r","deviceId":"d","name":"Till","publicKey":"aa"},"private":"bb","connection":{"storeId":"s","registerId":"","deviceId":"","credential":"","certificatePem":"pem","endpoint":"192.168.1.50:43200"},"host_public":null}' > "$out/corpus/seed-intent"
printf '\002%s' $'192.168.1.50\n43200\nstore_id=s\nName=Shop\npc\nPROTOCOL=1' > "$out/corpus/seed-service"
printf '\003%s' ' [FE80::1]:5000 ' > "$out/corpus/seed-endpoint"
echo "fuzz: running store_join for ${seconds}s"
cd "$out"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_store_join -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 corpus
