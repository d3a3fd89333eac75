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
#include "workbook_fuzz.hpp"

namespace {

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
    zip = stored_zip({{"xl/workbook.xml", kWorkbook},
                      {"xl/_rels/workbook.xml.rels", kRels},
                      {"xl/s.xml", sheet},
                      {"xl/ss.xml", strings}});
  }
  auto format = vpos::detect_workbook_format(zip);
  if (format != (ods ? vpos::WorkbookFormat::Ods : vpos::WorkbookFormat::Xlsx)) std::abort();
  auto rows = vpos::read_zip_workbook(zip, *format);
  if (!check_workbook_result(rows)) return 0;
  // XLSX: both sheets are the same part, so the document is two equal halves.
  if (!ods && (rows->size() % 2 != 0 ||
               !std::equal(rows->begin(), rows->begin() + rows->size() / 2, rows->begin() + rows->size() / 2)))
    std::abort();
  return 0;
}
