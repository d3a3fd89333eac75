#!/usr/bin/env bash
# Builds and runs the XLSX report row decoders' fuzz target for a bounded time.
#   fuzz/run-xlsx-export.sh [seconds]
# One small grammar: ten seconds cover it, so a longer time is only taken from
# XLSX_EXPORT_FUZZ_SECONDS. Needs clang 16 (clang-16, libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${XLSX_EXPORT_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/xlsx_export
mkdir -p "$out/corpus"
echo "fuzz: building export_rows with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/xlsx_export/export_rows_fuzz.cpp src/xlsx_export/export_rows.cpp -o "$out/fuzz_export_rows"
# Seeds near both row forms of both reports.
printf '%s' '[{"receipt_no":1,"created_at":"t","cashier_name":"c","customer_name":"u","subtotal":12345,"discount_total":0,"tax_total":0,"cogs":0,"net_profit":0,"total":12345,"status":"completed"},[2,"t","c","u",-1,0,0,0,-1,-1,"refunded"]]' > "$out/corpus/seed-sales"
printf '%s' '[{"purchase_no":7,"created_at":"t","supplier_name":"s","employee_name":"e","product_title":"p","qty_milli":1500,"unit":"kg","unit_cost":1,"line_total":2,"returned_qty_milli":0,"returned_total":0,"paid_total":0,"balance_due":2,"status":"received","payment_status":"unpaid","due_at":null,"void_reason":""}]' > "$out/corpus/seed-purchases"
echo "fuzz: running export_rows for ${seconds}s"
cd "$out"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_export_rows -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 corpus
