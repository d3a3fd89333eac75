// The XLSB reader on arbitrary records. The input is a sheet part and the
// shared strings part: its first two bytes give the sheet part's length.
// The target packs them, stored, into a workbook of two sheets naming the
// same part. Every run must end; a document holds at most 500 rows, is two
// equal halves, and a failure carries one of the fixed prefixes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "invoice_import/binary_writer.hpp"
#include "invoice_import/invoice_import.hpp"
#include "invoice_import/readers.hpp"
#include "workbook_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t sheet_size = std::min<size_t>(size - 2, data[0] | data[1] << 8);
  const std::string sheet(reinterpret_cast<const char*>(data + 2), sheet_size);
  const std::string strings(reinterpret_cast<const char*>(data + 2 + sheet_size), size - 2 - sheet_size);
  auto parts = vpos::testing::xlsb_parts({{"A", sheet}, {"B", sheet}}, strings);
  // Both sheets name the first sheet's part.
  parts.erase(
      std::remove_if(parts.begin(), parts.end(), [](const auto& p) { return p.first == "xl/worksheets/sheet2.bin"; }),
      parts.end());
  for (auto& [name, text] : parts)
    if (name == "xl/_rels/workbook.bin.rels") {
      const std::string second = "worksheets/sheet2.bin", first = "worksheets/sheet1.bin";
      text.replace(text.find(second), second.size(), first);
    }
  const std::string zip = stored_zip(parts);
  auto rows = vpos::read_zip_workbook(zip, vpos::WorkbookFormat::Xlsb);
  if (!check_workbook_result(rows)) return 0;
  if (rows->size() % 2 != 0 ||
      !std::equal(rows->begin(), rows->begin() + rows->size() / 2, rows->begin() + rows->size() / 2))
    std::abort();
  return 0;
}
