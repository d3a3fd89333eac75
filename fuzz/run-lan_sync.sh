#!/usr/bin/env bash
# Builds and runs the LAN sync fuzz targets for a bounded time each.
#   fuzz/run-lan_sync.sh   (FUZZ_LAN_SECONDS per target, default 10 s; the
#   shared per-target budget the test runner passes is not used, to keep
#   make test short)
# Needs clang 16 (Debian: clang-16, libclang-rt-16-dev). The targets are
# compiled straight from the sources they test, in build-fuzz/lan_sync/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_LAN_SECONDS:-10}"
. fuzz/clang.sh
out=build-fuzz/lan_sync
mkdir -p "$out"
# Boost 1.74 only turns its coroutine support on for compilers it knows.
flags=("${fuzz_flags[@]}" -DBOOST_ASIO_HAS_CO_AWAIT=1 -DBOOST_ASIO_HAS_STD_COROUTINE=1
       "-DVORTHANE_MIGRATIONS_DIR=\"$PWD/src/migrations\"")
common=(src/lan_sync/wire.cpp src/common/base64.cpp src/common/canonical_json.cpp src/db_crypto/crypto.cpp src/common/durable_write.cpp)
status=0
for target in wire apply; do
  case $target in
    wire) code=("${common[@]}" src/lan_sync/discovery_txt.cpp src/sync_client/cloud_reply.cpp) ;;
    apply) code=("${common[@]}" src/lan_sync/apply_events.cpp src/lan_sync/replicated_rows.cpp src/common/sqlite.cpp
                 src/common/stmt_cache.cpp src/common/ids.cpp) ;;
  esac
  echo "fuzz: building $target with $cxx"
  "$cxx" "${flags[@]}" "fuzz/lan_sync/${target}_fuzz.cpp" "${code[@]}" -o "$out/fuzz_lan_$target" -lcrypto -lsqlite3 -lpthread
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  if [ "$target" = wire ]; then
    printf '%s' '{"kind":"sync","terminal_id":"T","last_received_seq":4,"events":[{"seq":5,"event_id":"e","origin_terminal_id":"T","entity":"sale","record_id":"r","op":"upsert","payload":{"id":"r"},"created_at":"t"}]}' > "$corpus/seed-sync"
    printf '%s' '{"invite_id":"i","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA"}' > "$corpus/seed-frame"
    printf '%s' '{"kind":"hello","request_id":"r","terminal_id":"t","display_name":"n","public_key":"k"}' > "$corpus/seed-hello"
    printf '\0\0\0\x0b{"kind":1}' > "$corpus/seed-length"
  else
    printf '%s' '[{"seq":1,"event_id":"e1","origin_terminal_id":"peer","entity":"stock_movement","record_id":"m","op":"upsert","payload":{"id":"m","product_id":"p","delta_milli":1000,"reason":"sale","created_at":"t"},"created_at":"t"},{"seq":2,"event_id":"e2","origin_terminal_id":"peer","entity":"category","record_id":"c","op":"upsert","payload":{"id":"c","name":"C","created_at":"t","updated_at":"t"},"created_at":"t"}]' > "$corpus/seed-events"
  fi
  echo "fuzz: running $target for ${seconds}s"
  if ! (cd "$out" && ASAN_OPTIONS=abort_on_error=1:detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "./fuzz_lan_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -print_final_stats=1 \
        "corpus_$target"); then
    echo "fuzz: $target FAILED" >&2
    status=1
  fi
done
exit $status
