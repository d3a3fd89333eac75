// Speed of an invoice preview against the bare work underneath it, with the
// goal of at most twice that work:
// - a 500-row XLSX workbook (8 columns, text and numbers, shared strings as
//   spreadsheet programs write them) against inflating its sheet and shared
//   strings and parsing both with pugixml;
// - a PDF of about 120,000 characters against pdftotext -layout on the same
//   file (a program start included, as the reader pays its own set-up).
// Each figure is the best of several runs; the report prints the ratios and
// never fails on them.
//
// Usage: bench_invoice_import [runs] (default 15).
#include <xlsxwriter.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <string>

#include "invoice_import/invoice_import.hpp"
#include "invoice_import/pdf_writer.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using Seconds = std::chrono::duration<double>;

namespace {

double best_of(int runs, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void write_workbook(const std::filesystem::path& p) {
  lxw_workbook* book = workbook_new(p.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Invoice");
  for (int r = 0; r < 500; ++r) {
    worksheet_write_string(sheet, r, 0, ("Product number " + std::to_string(r) + " of the supplier").c_str(), nullptr);
    worksheet_write_string(sheet, r, 1, std::to_string(6221031490000LL + r).c_str(), nullptr);
    worksheet_write_number(sheet, r, 2, r % 17 + 1, nullptr);
    worksheet_write_number(sheet, r, 3, 12.5 + r * 0.25, nullptr);
    worksheet_write_number(sheet, r, 4, (r % 17 + 1) * (12.5 + r * 0.25), nullptr);
    worksheet_write_string(sheet, r, 5, r % 2 ? "piece" : "kg", nullptr);
    worksheet_write_number(sheet, r, 6, 45292 + r % 30, nullptr);
    worksheet_write_string(sheet, r, 7, "شاي العروسة ٢٥٠ جم", nullptr);
  }
  if (workbook_close(book) != LXW_NO_ERROR) std::exit(1);
}

// Inflates a part and parses it into a DOM: the least any reader does.
size_t inflate_and_parse(zip_t* z, const char* name) {
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) != 0) std::exit(1);
  std::string bytes(st.size, '\0');
  zip_file_t* f = zip_fopen(z, name, 0);
  if (!f || zip_fread(f, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) std::exit(1);
  zip_fclose(f);
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size())) std::exit(1);
  return static_cast<size_t>(std::distance(doc.document_element().begin(), doc.document_element().end()));
}

void report(const char* what, double reader, double baseline) {
  std::printf("%-28s reader %8.3f ms   baseline %8.3f ms   ratio %.2f (goal <= 2)\n", what, reader * 1e3,
              baseline * 1e3, reader / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  testing::TempDir dir;

  const auto xlsx = dir / "invoice.xlsx";
  write_workbook(xlsx);
  size_t rows = 0;
  double reader = best_of(runs, [&] {
    auto r = read_invoice_file(xlsx.string(), {});
    if (!r) {
      std::fprintf(stderr, "xlsx: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    rows = r->rows.size();
  });
  std::string bytes;
  {
    std::ifstream f(xlsx, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  double baseline = best_of(runs, [&] {
    zip_error_t error;
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!z) std::exit(1);
    inflate_and_parse(z, "xl/worksheets/sheet1.xml");
    inflate_and_parse(z, "xl/sharedStrings.xml");
    zip_discard(z);
  });
  std::printf("xlsx: %zu rows, %zu bytes\n", rows, bytes.size());
  report("500-row XLSX preview", reader, baseline);

  std::vector<std::vector<std::string>> pages(20, std::vector<std::string>(59, std::string(100, 'x')));
  pages.back().resize(66, std::string(100, 'x'));
  const auto pdf = dir / "invoice.pdf";
  {
    std::ofstream f(pdf, std::ios::binary);
    f << testing::make_pdf(pages);
  }
  size_t chars = 0;
  reader = best_of(runs, [&] {
    auto r = read_invoice_file(pdf.string(), {});
    if (!r) {
      std::fprintf(stderr, "pdf: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    chars = r->text.size();
  });
  const std::string command = "pdftotext -layout '" + pdf.string() + "' - > /dev/null";
  if (std::system(command.c_str()) != 0) {
    std::printf("pdf: %zu characters; pdftotext is not installed (poppler-utils), no baseline\n", chars);
    return 0;
  }
  baseline = best_of(runs, [&] {
    if (std::system(command.c_str()) != 0) std::exit(1);
  });
  std::printf("pdf: %zu characters\n", chars);
  report("120,000-character PDF", reader, baseline);
  return 0;
}
