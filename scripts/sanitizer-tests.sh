#!/usr/bin/env bash
# The sanitizer stage: the test programs of the code that reads what comes
# from outside or handles raw memory (the SQL and text helpers, the store's
# HTTP/TLS server and its record parsers, the LAN wire, the sale writer and
# its input, the CSV and workbook readers), built with AddressSanitizer and
# UndefinedBehaviorSanitizer into a build directory of their own and run.
# Any report fails the program that made it: an address fault or an
# undefined operation stops it at once.
#
# Only those libraries and test programs are instrumented
# (cmake/Sanitizers.cmake); the libraries they link beside them are compiled
# exactly as the test build compiles them, with TEST_OPT_FLAGS, so that
# under `make test` (which sets up the compiler cache and builds the test
# configuration first) their objects come from the cache and the stage pays
# only for what it instruments. `make sanitizer-test` runs the stage alone
# with the cache; this script run by hand builds without one.
#   scripts/sanitizer-tests.sh [build-dir]   (default build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
start=$SECONDS

# The libraries compiled with the sanitizers, and the test programs run.
libraries=(vpos_common vpos_store_http vpos_store_protocol vpos_lan_sync vpos_sales vpos_csv_import vpos_invoice_import)
programs=(common store_http store_protocol lan_sync sales_money sales_input sales_writer csv_import invoice_import)

opt=${TEST_OPT_FLAGS:--O1 -g1}
sanitize="$(IFS=';'; echo "${libraries[*]};${programs[*]/#/test_}")"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORTHANE_AUTOMATION=ON -DVORTHANE_WARNINGS_AS_ERRORS=ON -DVORTHANE_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" \
  -DCMAKE_PROJECT_INCLUDE="$PWD/cmake/Sanitizers.cmake" -DVORTHANE_SANITIZE="$sanitize" > /dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${programs[@]/#/test_}"
echo "== sanitizer build took $((SECONDS - start)) s"

start=$SECONDS
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The one volume test of the LAN pairing (a snapshot of a long history) is
# left to the main C++ stage: under the sanitizers on 2 cores it alone takes
# minutes, and the smaller snapshot tests walk the same paging paths.
export GTEST_FILTER=${GTEST_FILTER:--PairingSnapshot.ARegisterJoinsAShopWithALongHistory}
# The LAN tests run beside the others, their output kept apart until both
# have ended.
others=()
for p in "${programs[@]}"; do [[ $p == lan_sync ]] || others+=("$p"); done
regex="^($(IFS='|'; echo "${others[*]}"))\$"
status=0
ctest --test-dir "$build" --output-on-failure -R '^lan_sync$' \
  > "$build/lan_sync-tests.log" 2>&1 &
lan=$!
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "$regex" || status=1
wait "$lan" || status=1
cat "$build/lan_sync-tests.log"
echo "== sanitizer tests took $((SECONDS - start)) s"
exit $status
