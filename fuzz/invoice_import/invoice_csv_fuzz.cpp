// The invoice CSV reader on arbitrary bytes: it ends, holds at most 500
// rows, every cell is valid UTF-8, and a failure is one of its own texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"
#include "invoice_import/invoice_import.hpp"
#include "invoice_import/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader =
      vpos::CsvReader::from_text(std::string(reinterpret_cast<const char*>(data), size), {.has_header = false});
  auto rows = vpos::read_invoice_csv(reader);
  if (!rows) {
    const std::string& m = rows.error().message;
    if (m != "Invoice has more than 500 rows" && !m.starts_with("Read invoice CSV row: ")) std::abort();
    return 0;
  }
  if (rows->size() > vpos::kInvoiceMaxRows) std::abort();
  for (const auto& row : *rows)
    for (const std::string& cell : row)
      if (!vpos::valid_utf8(cell)) std::abort();
  return 0;
}
