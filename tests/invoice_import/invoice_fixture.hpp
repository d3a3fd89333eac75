// Helpers of the invoice reader tests: the committed fixtures, files made on
// the spot (CSV lines, XLSX workbooks through libxlsxwriter, ZIP archives
// through libzip, small PDFs) and a reader call that fails the test with the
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

inline std::string failure(const Result<InvoiceDocument>& r) { return r ? std::string("<no failure>") : r.error().message; }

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

// A PDF of pages of text lines in Courier, as a plain generator would write
// it: one content stream per page, a cross-reference table with the real
// offsets.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;  // bodies, numbered from 1
  const size_t font = 3;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, filled in below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  std::string kids;
  for (const auto& lines : pages) {
    std::string content = "BT /F1 8 Tf 10 800 Td 10 TL\n";
    for (const std::string& line : lines) {
      std::string esc;
      for (char c : line) {
        if (c == '(' || c == ')' || c == '\\') esc += '\\';
        esc += c;
      }
      content += "(" + esc + ") Tj T*\n";
    }
    content += "ET";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    size_t content_no = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1200 842] /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content_no) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace vpos::testing
