// What the workbook fuzz targets share: a ZIP archive of stored parts
// (deflated parts carry a CRC that random changes break at once, so a target
// packs its input, stored, into an archive of its own) and the check of a
// reading's result.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "invoice_import/invoice_import.hpp"
#include "invoice_import/readers.hpp"

namespace {

inline void put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A ZIP archive of stored (uncompressed) parts.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out, central;
  for (const auto& [name, data] : parts) {
    uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, crc);
    put32(out, uint32_t(data.size()));
    put32(out, uint32_t(data.size()));
    put16(out, uint32_t(name.size()));
    put16(out, 0);
    out += name;
    out += data;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, uint32_t(data.size()));
    put32(central, uint32_t(data.size()));
    put16(central, uint32_t(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  uint32_t at = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, uint32_t(parts.size()));
  put16(out, uint32_t(parts.size()));
  put32(out, uint32_t(central.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

// A failure carries one of the fixed prefixes, a document at most 500 rows.
// True when there is a document to look at further.
inline bool check_workbook_result(const vpos::Result<vpos::InvoiceRows>& rows) {
  if (!rows) {
    const std::string& m = rows.error().message;
    if (m != "Invoice has more than 500 rows" && !m.starts_with("Read invoice sheet: ") &&
        !m.starts_with("Read invoice workbook: "))
      std::abort();
    return false;
  }
  if (rows->size() > vpos::kInvoiceMaxRows) std::abort();
  return true;
}

}  // namespace
