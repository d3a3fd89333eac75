#!/usr/bin/env bash
# Builds and runs the supplier invoice reader's fuzz targets (the CSV rows;
# the XLSX and ODS readers with their XML pull reader) for a bounded time.
#   fuzz/run-invoice-import.sh [seconds-per-target]
# The test suite passes its FUZZ_SECONDS; each target takes at most
# INVOICE_FUZZ_SECONDS (default 10) unless that is raised for a longer run.
# Needs clang 16 (clang-16, libclang-rt-16-dev) and the libzip and pugixml
# development packages; the targets are compiled straight from the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
cap="${INVOICE_FUZZ_SECONDS:-10}"
if [ "$seconds" -gt "$cap" ]; then seconds="$cap"; fi
. fuzz/clang.sh
out=build-fuzz/invoice_import
mkdir -p "$out"
status=0
workbook_code=(src/invoice_import/zip_archive.cpp src/invoice_import/zip_workbook.cpp src/invoice_import/xlsx_workbook.cpp
               src/invoice_import/ods_workbook.cpp src/invoice_import/sheet_grid.cpp src/invoice_import/cell_text.cpp
               src/invoice_import/xml_stream.cpp)
for target in invoice_csv workbook; do
  case "$target" in
    invoice_csv) code=(src/invoice_import/csv_rows.cpp src/common/csv.cpp); libs=() ;;
    workbook) code=("${workbook_code[@]}"); libs=(-lzip -lpugixml -lz) ;;
  esac
  echo "fuzz: building $target with $cxx"
  "$cxx" "${fuzz_flags[@]}" "fuzz/invoice_import/${target}_fuzz.cpp" "${code[@]}" "${libs[@]}" -o "$out/fuzz_$target"
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  if [ "$target" = invoice_csv ]; then
    cp -n tests/invoice_import/fixtures/invoice.csv tests/csv_import/fixtures/*.csv "$corpus/" 2>/dev/null || true
  else
    # The fixtures' own XML, behind the byte that picks the format.
    python3 - "$corpus" <<'PY'
import sys, zipfile, os
corpus = sys.argv[1]
fx = "tests/invoice_import/fixtures"
with zipfile.ZipFile(os.path.join(fx, "supplier.xlsx")) as z:
    strings = z.read("xl/sharedStrings.xml")
    for i, part in enumerate(["xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"]):
        open(os.path.join(corpus, f"xlsx-{i}"), "wb").write(b"\x00" + z.read(part) + b"\x00" + strings)
for name in ["supplier.ods", "repeats.ods"]:
    with zipfile.ZipFile(os.path.join(fx, name)) as z:
        open(os.path.join(corpus, f"ods-{name}"), "wb").write(b"\x01" + z.read("content.xml"))
PY
  fi
  echo "fuzz: running $target for ${seconds}s"
  if ! (cd "$out" && ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "./fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        "corpus_$target"); then
    echo "fuzz: $target FAILED" >&2
    status=1
  fi
done
exit $status
