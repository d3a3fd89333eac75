// Helpers of the invoice reader tests: the committed fixtures, files made on
// the spot (CSV lines, XLSX workbooks through libxlsxwriter, ZIP archives
// through libzip; small PDFs come from pdf_writer.hpp) and a reader call that fails the test with the
// failure text.
#pragma once

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "invoice_import/invoice_import.hpp"
#include "invoice_import/readers.hpp"
#include "invoice_import/pdf_writer.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

inline fs::path fixture(const std::string& name) {
  return fs::path(VORTHANE_SOURCE_DIR) / "tests/invoice_import/fixtures" / name;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The reader on a path, with no protected directory.
inline Result<InvoiceDocument> read(const fs::path& p, const fs::path& protected_dir = {}) {
  return read_invoice_file(p.string(), protected_dir);
}

inline std::string failure(const Result<InvoiceDocument>& r) {
  return r ? std::string("<no failure>") : r.error().message;
}

// A workbook of sheets, each a list of rows of text cells (libxlsxwriter
// writes them as shared strings); a cell that parses as a number is written
// as one.
inline void write_xlsx(const fs::path& p, const std::vector<std::pair<std::string, Rows>>& sheets) {
  lxw_workbook* book = workbook_new(p.c_str());
  for (const auto& [name, rows] : sheets) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, name.c_str());
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t c = 0; c < rows[r].size(); ++c) {
        const std::string& v = rows[r][c];
        char* end = nullptr;
        double d = std::strtod(v.c_str(), &end);
        if (!v.empty() && end && *end == 0) worksheet_write_number(sheet, lxw_row_t(r), lxw_col_t(c), d, nullptr);
        else worksheet_write_string(sheet, lxw_row_t(r), lxw_col_t(c), v.c_str(), nullptr);
      }
  }
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
}

// n rows of the form {prefix + i, i}.
inline Rows numbered_rows(const std::string& prefix, size_t n) {
  Rows rows;
  for (size_t i = 0; i < n; ++i) rows.push_back({prefix + std::to_string(i), std::to_string(i)});
  return rows;
}

// A ZIP archive of the given parts, deflated.
inline void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : parts) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace vpos::testing
