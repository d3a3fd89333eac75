#!/usr/bin/env bash
# The sanitizer stage: the C++ test programs closest to memory (buffers,
# parsers, locks, the database layer, the servers) built once with
# AddressSanitizer and UndefinedBehaviorSanitizer into a build directory of
# their own, then run. Any report fails the program that made it: address
# faults stop at once, and undefined behaviour is not recovered from.
#
# The set is chosen to keep the stage within CI's time on 2 cores; the
# other test programs run unsanitized in the main C++ stage.
#   scripts/sanitizer-tests.sh [build-dir]   (default build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
programs=(common frontend_transaction db_crypto lan_sync store_http store_server csv_import invoice_import sales_money sales_input sales_writer)

# GCC 12 reports uninitialised values inside libstdc++ (<regex>) under the
# sanitizers' instrumentation that a normal build does not: not an error here.
flags="-O1 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-error=maybe-uninitialized"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORTHANE_AUTOMATION=ON -DVORTHANE_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${programs[@]/#/test_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_stack_use_after_return=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
regex="^($(IFS='|'; echo "${programs[*]}"))\$"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "$regex"
