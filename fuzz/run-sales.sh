#!/usr/bin/env bash
# Builds and runs the sale fuzz targets for a bounded time each.
#   fuzz/run-sales.sh [seconds-per-target]
# Needs clang 16 (Debian: clang-16, libclang-rt-16-dev). The targets are
# compiled straight from the sources they test, in build-fuzz/sales/, apart
# from the main build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
. fuzz/clang.sh
out=build-fuzz/sales
mkdir -p "$out"
code=(src/sales/sale_input.cpp src/sales/checkout.cpp src/common/money.cpp src/common/canonical_json.cpp)
status=0
for target in sale_input checkout; do
  echo "fuzz: building $target with $cxx"
  "$cxx" "${fuzz_flags[@]}" "fuzz/sales/${target}_fuzz.cpp" "${code[@]}" -o "$out/fuzz_sales_$target"
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  if [ "$target" = sale_input ]; then
    # Seeds: well-formed inputs in both forms, so mutation starts near the grammar.
    printf '%s' '{"saleId":"s","shiftId":"h","employeeId":"e","customerId":null,"lines":[{"productId":"p","titleSnapshot":"T","qtyMilli":1000,"unitPrice":500,"unitCost":1,"lineDiscount":0,"taxRateBp":1400,"taxAmount":70,"lineTotal":500,"isWeightLine":false}],"totals":{"subtotal":500,"discountTotal":0,"taxTotal":70,"total":570},"payments":[{"method":"cash","amount":570,"tendered":1000,"reference":null}],"printReceipt":true}' > "$corpus/seed-object"
    printf '%s' '["s","h","e",null,[[null,"T",1500,333,false,0,0,0,0,500,true]],[500,0,0,500],[["card",500,null,"r"]]]' > "$corpus/seed-array"
  fi
  echo "fuzz: running $target for ${seconds}s"
  if ! (cd "$out" && ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "./fuzz_sales_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
        "corpus_$target"); then
    echo "fuzz: $target FAILED" >&2
    status=1
  fi
done
exit $status
