// Workbook formats by content, and the ZIP workbooks' entry point.
#include "invoice_import/ooxml.hpp"

namespace vpos {

namespace {
constexpr std::string_view kOle2Magic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kOdsMime = "application/vnd.oasis.opendocument.spreadsheet";
}  // namespace

std::optional<WorkbookFormat> detect_workbook_format(std::string_view bytes) {
  if (bytes.starts_with(kOle2Magic)) return WorkbookFormat::Xls;
  if (!bytes.starts_with(kZipMagic)) return std::nullopt;
  auto zip = ZipArchive::open(bytes);
  if (!zip) return std::nullopt;
  if (zip->has("xl/workbook.xml")) return WorkbookFormat::Xlsx;
  if (zip->has("xl/workbook.bin")) return WorkbookFormat::Xlsb;
  if (zip->has("content.xml")) {
    // The mimetype part says which OpenDocument kind it is; a text document
    // or drawing is no workbook.
    auto mime = zip->read("mimetype");
    if (mime && *mime && (**mime).starts_with(kOdsMime)) return WorkbookFormat::Ods;
  }
  return std::nullopt;
}

Result<InvoiceRows> read_zip_workbook(std::string_view bytes, WorkbookFormat format) {
  if (format == WorkbookFormat::Xlsb)
    return fail("Read invoice workbook: the workbook is in the binary XLSB format, which cannot be read");
  if (format == WorkbookFormat::Xls) return fail("Read invoice workbook: an XLS workbook is no ZIP archive");
  auto zip = ZipArchive::open(bytes);
  if (!zip) return wrap("Read invoice workbook", zip.error());
  return format == WorkbookFormat::Xlsx ? read_xlsx(*zip) : read_ods(*zip);
}

}  // namespace vpos
