#!/usr/bin/env bash
# Builds and runs the CSV fuzz targets (the reader, the number cells of the
# products CSV) for a bounded time each.
#   fuzz/run-csv.sh [seconds-per-target]
# The test suite passes its FUZZ_SECONDS; these targets take at most
# CSV_FUZZ_SECONDS (default 10) each unless that is raised for a longer run.
# Needs clang 16 (Debian: clang-16, libclang-rt-16-dev); the targets are
# compiled straight from the sources they test, in build-fuzz/csv/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
cap="${CSV_FUZZ_SECONDS:-10}"
if [ "$seconds" -gt "$cap" ]; then seconds="$cap"; fi
. fuzz/clang.sh
out=build-fuzz/csv
mkdir -p "$out"
status=0
for target in csv_reader decimal; do
  case "$target" in
    csv_reader) code=(src/common/csv.cpp) ;;
    decimal) code=(src/csv_import/products_csv.cpp src/common/money.cpp) ;;
  esac
  echo "fuzz: building $target with $cxx"
  "$cxx" "${fuzz_flags[@]}" "fuzz/csv/${target}_fuzz.cpp" "${code[@]}" -o "$out/fuzz_csv_$target"
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  if [ "$target" = csv_reader ]; then
    cp -n tests/csv_import/fixtures/*.csv "$corpus/" 2>/dev/null || true
  else
    for seed in 12 12.5 -1.25 +7 0.001 90071992547409.91; do printf '%s' "$seed" > "$corpus/seed-$seed"; done
  fi
  echo "fuzz: running $target for ${seconds}s"
  if ! (cd "$out" && ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "./fuzz_csv_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
        "corpus_$target"); then
    echo "fuzz: $target FAILED" >&2
    status=1
  fi
done
exit $status
