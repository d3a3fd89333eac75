// XLS workbooks through FreeXL. FreeXL gives a date or time cell as text
// ("YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS", "HH:MM:SS"); the workbook stored a
// serial day number, which is what the other formats give, so the text is
// turned back into it with the workbook's date system.
//
// FreeXL's sheet dimensions bound the cells it holds; the used range is
// still taken from the cells that hold a value.
#include <freexl.h>

#include "invoice_import/sheet_grid.hpp"

namespace vpos {

namespace {

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "the file cannot be opened";
    case FREEXL_INSUFFICIENT_MEMORY: return "there is not enough memory to read it";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
    case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "the file is not an XLS workbook";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "the file holds no workbook";
    // FreeXL reads a workbook stream only from the compound file's main
    // sectors; a workbook so small (under 4 KB) that it sits in the mini
    // stream is refused with this code.
    case FREEXL_INVALID_MINI_STREAM:
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY: return "the workbook is too small or damaged to be read (mini stream)";
    case FREEXL_UNSUPPORTED_CHARSET:
    case FREEXL_INVALID_CHARACTER: return "the workbook's text encoding cannot be read";
    case FREEXL_CRAFTED_FILE: return "the file is damaged";
    default: return "the file is damaged or not an XLS workbook (FreeXL error " + std::to_string(code) + ")";
  }
}

struct Handle {
  const void* h = nullptr;
  ~Handle() {
    if (h) freexl_close(h);
  }
};

}  // namespace

Result<InvoiceRows> read_xls_workbook(const std::string& path) {
  Handle xls;
  if (int rc = freexl_open(path.c_str(), &xls.h); rc != FREEXL_OK)
    return fail("Read invoice workbook: " + freexl_error_text(rc));
  // FreeXL reports success without a workbook for some files it cannot
  // parse (one holding an empty text cell, for one).
  if (!xls.h) return fail("Read invoice workbook: the XLS reader could not parse this workbook");
  unsigned int info = 0;
  if (freexl_get_info(xls.h, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
    return fail("Read invoice workbook: the workbook is protected by a password");
  unsigned int date_mode = FREEXL_BIFF_DATEMODE_1900;
  (void)freexl_get_info(xls.h, FREEXL_BIFF_DATEMODE, &date_mode);
  const bool date1904 = date_mode == FREEXL_BIFF_DATEMODE_1904;
  unsigned int sheets = 0;
  if (int rc = freexl_get_info(xls.h, FREEXL_BIFF_SHEET_COUNT, &sheets); rc != FREEXL_OK)
    return fail("Read invoice workbook: " + freexl_error_text(rc));

  InvoiceRows rows;
  uint64_t text_bytes = 0;
  for (unsigned short s = 0; s < sheets; ++s) {
    const char* raw_name = nullptr;
    (void)freexl_get_worksheet_name(xls.h, s, &raw_name);
    std::string name = raw_name ? raw_name : "";
    auto sheet_error = [&](const std::string& why) { return fail("Read invoice sheet: " + name + ": " + why); };
    if (int rc = freexl_select_active_worksheet(xls.h, s); rc != FREEXL_OK) return sheet_error(freexl_error_text(rc));
    unsigned int height = 0;
    unsigned short width = 0;
    if (int rc = freexl_worksheet_dimensions(xls.h, &height, &width); rc != FREEXL_OK)
      return sheet_error(freexl_error_text(rc));
    SheetGrid grid(rows.size(), text_bytes);
    for (unsigned int r = 0; r < height; ++r) {
      for (unsigned short c = 0; c < width; ++c) {
        FreeXL_CellValue cell;
        if (int rc = freexl_get_cell_value(xls.h, r, c, &cell); rc != FREEXL_OK)
          return sheet_error(freexl_error_text(rc));
        std::string text;
        switch (cell.type) {
          case FREEXL_CELL_NULL: continue;
          case FREEXL_CELL_INT: text = std::to_string(cell.value.int_value); break;
          case FREEXL_CELL_DOUBLE: text = number_text(cell.value.double_value); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT: text = cell.value.text_value ? cell.value.text_value : ""; break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: {
            const char* t = cell.value.text_value ? cell.value.text_value : "";
            auto serial = serial_from_freexl_text(t, date1904);
            text = serial ? number_text(*serial) : std::string(t);
            break;
          }
          default: continue;
        }
        if (auto a = grid.add(r, c, std::move(text)); !a) {
          if (a.error().message == too_many_rows().message) return std::unexpected(a.error());
          return sheet_error(a.error().message);
        }
      }
    }
    if (auto r = grid.check_range(); !r) return sheet_error(r.error().message);
    grid.append_to(rows);
  }
  return rows;
}

}  // namespace vpos
