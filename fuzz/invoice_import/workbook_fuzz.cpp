// The XLSX and ODS readers on arbitrary XML. Deflated parts carry a CRC that
// random changes break at once, so the target packs its input, stored, into
// a workbook of its own: the first byte picks XLSX or ODS; for XLSX the
// input is the sheet and, after the first NUL byte, the shared strings.
// Every run must end; a document holds at most 500 rows, each sheet's rows
// are as wide as one another, and a failure carries one of the fixed
// prefixes.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "invoice_import/invoice_import.hpp"
#include "invoice_import/readers.hpp"
#include "invoice_import/xml_stream.hpp"

namespace {

void put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A ZIP archive of stored (uncompressed) parts.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out, central;
  for (const auto& [name, data] : parts) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50); put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0);
    put32(out, crc); put32(out, uint32_t(data.size())); put32(out, uint32_t(data.size()));
    put16(out, uint32_t(name.size())); put16(out, 0);
    out += name;
    out += data;
    put32(central, 0x02014b50); put16(central, 20); put16(central, 20); put16(central, 0); put16(central, 0);
    put16(central, 0); put16(central, 0); put32(central, crc); put32(central, uint32_t(data.size()));
    put32(central, uint32_t(data.size())); put16(central, uint32_t(name.size())); put16(central, 0); put16(central, 0);
    put16(central, 0); put16(central, 0); put32(central, 0); put32(central, offset);
    central += name;
  }
  uint32_t at = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50); put16(out, 0); put16(out, 0); put16(out, uint32_t(parts.size()));
  put16(out, uint32_t(parts.size())); put32(out, uint32_t(central.size())); put32(out, at); put16(out, 0);
  return out;
}

const char* kWorkbook =
    "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"A\" r:id=\"r1\"/><sheet name=\"B\" r:id=\"r1\"/></sheets></workbook>";
const char* kRels =
    "<Relationships><Relationship Id=\"r1\" Type=\"x/worksheet\" Target=\"s.xml\"/>"
    "<Relationship Id=\"r2\" Type=\"x/sharedStrings\" Target=\"ss.xml\"/></Relationships>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool ods = data[0] & 1;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  // The pull reader alone must end too, with a well-formed result or not.
  size_t at = 0;
  vpos::XmlStream x([&](char* buf, size_t n) -> vpos::Result<size_t> {
    n = std::min({n, size_t(5), body.size() - at});
    std::memcpy(buf, body.data() + at, n);
    at += n;
    return n;
  });
  for (size_t events = 0;; ++events) {
    auto e = x.next();
    if (!e || *e == vpos::XmlStream::Event::Done) break;
    if (events > 2 * body.size() + 2) std::abort();
  }

  std::string zip;
  if (ods) {
    zip = stored_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", body}});
  } else {
    size_t nul = body.find('\0');
    std::string sheet = body.substr(0, nul);
    std::string strings = nul == std::string::npos ? std::string("<sst/>") : body.substr(nul + 1);
    zip = stored_zip({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/s.xml", sheet},
                      {"xl/ss.xml", strings}});
  }
  auto format = vpos::detect_workbook_format(zip);
  if (format != (ods ? vpos::WorkbookFormat::Ods : vpos::WorkbookFormat::Xlsx)) std::abort();
  auto rows = vpos::read_zip_workbook(zip, *format);
  if (!rows) {
    const std::string& m = rows.error().message;
    if (m != "Invoice has more than 500 rows" && !m.starts_with("Read invoice sheet: ") &&
        !m.starts_with("Read invoice workbook: "))
      std::abort();
    return 0;
  }
  if (rows->size() > vpos::kInvoiceMaxRows) std::abort();
  // XLSX: both sheets are the same part, so the document is two equal halves.
  if (!ods && (rows->size() % 2 != 0 ||
               !std::equal(rows->begin(), rows->begin() + rows->size() / 2, rows->begin() + rows->size() / 2)))
    std::abort();
  return 0;
}
