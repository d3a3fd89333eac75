#!/usr/bin/env bash
# Builds and runs the store engine's host-parser fuzz target (atob's Base64
# and __storeSql's parameter list) for a bounded time.
#   fuzz/run-store-engine.sh [seconds]
# Two small grammars: ten seconds cover them, so a longer time is only taken
# from STORE_ENGINE_FUZZ_SECONDS. Needs clang 16 (clang-16, libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${STORE_ENGINE_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/store_engine
mkdir -p "$out/corpus"
code=(src/store_service/engine/host_sql.cpp src/store_service/engine/store_transaction.cpp
      src/db_transaction/sql_json.cpp src/common/sqlite.cpp src/common/stmt_cache.cpp
      src/common/canonical_json.cpp src/common/base64.cpp)
echo "fuzz: building host_parsers with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/store_engine/host_parsers_fuzz.cpp "${code[@]}" -lsqlite3 -lcrypto -o "$out/fuzz_host_parsers"
# Seeds near both grammars: "A" picks Base64, "B" the parameter list.
printf 'AYWJjZA==' > "$out/corpus/seed-base64"
printf 'B[1,1.5,"x",null,true,[2,{"b":1,"a":[]}],18446744073709551615]' > "$out/corpus/seed-bindings"
echo "fuzz: running host_parsers for ${seconds}s"
cd "$out"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_host_parsers -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 corpus
