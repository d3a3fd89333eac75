#!/usr/bin/env bash
# Builds and runs the store API's body-record fuzz target (every strict
# request body through the routes' reader) for a bounded time.
#   fuzz/run-store-api.sh [seconds]
# At most 10 s unless STORE_API_FUZZ_SECONDS asks for longer. Needs clang 16
# (clang-16, libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${STORE_API_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/store_api
mkdir -p "$out/corpus"
code=(src/store_service/server/api_bodies.cpp src/store_service/protocol/record_reader.cpp
      src/store_service/protocol/command_request.cpp src/common/canonical_json.cpp src/common/ids.cpp)
echo "fuzz: building store_api with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/store_api/store_api_fuzz.cpp "${code[@]}" -lcrypto -lpthread \
  -o "$out/fuzz_store_api"
printf '\x02%s' '{"operationId":"0193b7e2-0000-7000-8000-000000000001","command":"sales.commitSale","args":[{"b":1}]}' > "$out/corpus/seed-command"
printf '\x03%s' '{"operationId":"x","request":{"operationId":"x","command":"c","args":[]}}' > "$out/corpus/seed-confirm"
printf '\x05%s' '{"requestId":"r","deviceId":"d","name":"n","publicKey":"00"}' > "$out/corpus/seed-hello"
echo "fuzz: running store_api for ${seconds}s"
cd "$out"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_store_api -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 corpus
