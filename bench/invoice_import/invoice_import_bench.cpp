// Speed of an invoice preview against the bare work underneath it, with the
// goal of at most twice that work. Each round times a batch of both sides,
// alternately (bench_measure.hpp), and the report gives both sides' median
// and the round ratios' min / median / max; it never fails on them.
// - A 500-row XLSX workbook (8 columns, text and numbers, shared strings as
//   spreadsheet programs write them): the command's whole preview, from the
//   path to its JSON document, against a plain read of the same file with
//   libzip and pugixml: the file read, its sheet and shared strings inflated
//   and parsed, and every cell's text taken into rows, shared strings looked
//   up.
// - A PDF of about 120,000 characters against pdftotext -layout on the same
//   file (a program start included, as the reader pays its own set-up).
//
// Usage: bench_invoice_import [rounds] (default 15, at least 3).
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "invoice_import/invoice_import.hpp"
#include "invoice_import/pdf_writer.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::bench;

namespace {

using Rows = std::vector<std::vector<std::string>>;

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

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A part inflated and parsed into a DOM.
bool inflate_and_parse(zip_t* z, const char* name, pugi::xml_document& doc) {
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) != 0) return false;
  std::string bytes(st.size, '\0');
  zip_file_t* f = zip_fopen(z, name, 0);
  if (!f) return false;
  const bool whole = zip_fread(f, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size());
  zip_fclose(f);
  return whole && doc.load_buffer(bytes.data(), bytes.size());
}

// The least any reader of the workbook does: the file read, the sheet and
// the shared strings inflated and parsed, each cell's text in its row.
Rows plain_read(const std::filesystem::path& p) {
  const std::string bytes = slurp(p);
  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!z) std::exit(1);
  pugi::xml_document sheet, sst;
  if (!inflate_and_parse(z, "xl/worksheets/sheet1.xml", sheet) || !inflate_and_parse(z, "xl/sharedStrings.xml", sst))
    std::exit(1);
  zip_discard(z);
  std::vector<std::string> strings;
  for (pugi::xml_node si : sst.document_element().children("si")) {
    std::string text;
    // Plain text in <t>, rich text in runs of <r><t>.
    for (pugi::xml_node part : si.children()) {
      if (std::string_view(part.name()) == "t") text += part.child_value();
      else if (std::string_view(part.name()) == "r") text += part.child("t").child_value();
    }
    strings.push_back(std::move(text));
  }
  Rows rows;
  for (pugi::xml_node row : sheet.document_element().child("sheetData").children("row")) {
    auto& cells = rows.emplace_back();
    for (pugi::xml_node c : row.children("c")) {
      const char* v = c.child("v").child_value();
      if (std::string_view(c.attribute("t").value()) == "s") cells.push_back(strings.at(std::strtoul(v, nullptr, 10)));
      else cells.emplace_back(v);
    }
  }
  return rows;
}

// Rounds of a batch of each side, alternately; prints both sides' median
// time of one call and the ratio's spread.
template <class Reader, class Anchor>
void compare(const char* what, int rounds, int batch, Reader&& reader, Anchor&& anchor) {
  std::vector<double> reader_ms, anchor_ms, ratios;
  for (int run = 0; run < rounds; ++run) {
    double r = 0, a = 0;
    alternate(
        run,
        [&] {
          auto t0 = Clock::now();
          for (int i = 0; i < batch; ++i) anchor();
          a = ms_since(t0) / batch;
          return true;
        },
        [&] {
          auto t0 = Clock::now();
          for (int i = 0; i < batch; ++i) reader();
          r = ms_since(t0) / batch;
          return true;
        });
    reader_ms.push_back(r);
    anchor_ms.push_back(a);
    ratios.push_back(r / a);
  }
  std::printf("%-28s reader %8.3f ms   baseline %8.3f ms (medians of %d rounds of %d)\n", what,
              spread(reader_ms).median, spread(anchor_ms).median, rounds, batch);
  print_ratio(spread(ratios), "2");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 15, 3);
  testing::TempDir dir;

  const auto xlsx = dir.path() / "invoice.xlsx";
  write_workbook(xlsx);
  const Rows expected = plain_read(xlsx);
  size_t json_bytes = 0;
  auto preview = [&] {
    auto r = preview_invoice_file(xlsx.string(), {});
    if (!r) {
      std::fprintf(stderr, "xlsx: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    return std::move(*r);
  };
  {
    // Both sides read the same cells.
    auto document = preview();
    if (document["rows"].size() != expected.size() || document["rows"][499][0] != expected[499][0]) {
      std::fprintf(stderr, "xlsx: the preview and the plain read disagree\n");
      return 1;
    }
    json_bytes = document.dump().size();
  }
  std::printf("xlsx: %zu rows, %ju bytes, %zu bytes of JSON\n", expected.size(),
              static_cast<uintmax_t>(std::filesystem::file_size(xlsx)), json_bytes);
  compare("500-row XLSX preview", rounds, 20, preview, [&] { return plain_read(xlsx); });

  std::vector<std::vector<std::string>> pages(20, std::vector<std::string>(59, std::string(100, 'x')));
  pages.back().resize(66, std::string(100, 'x'));
  const auto pdf = dir.path() / "invoice.pdf";
  {
    std::ofstream f(pdf, std::ios::binary);
    f << testing::make_pdf(pages);
  }
  size_t chars = 0;
  auto read_pdf = [&] {
    auto r = read_invoice_file(pdf.string(), {});
    if (!r) {
      std::fprintf(stderr, "pdf: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    chars = r->text.size();
  };
  read_pdf();
  const std::string command = "pdftotext -layout '" + pdf.string() + "' - > /dev/null";
  if (std::system(command.c_str()) != 0) {
    std::printf("pdf: %zu characters; pdftotext is not installed (poppler-utils), no baseline\n", chars);
    return 0;
  }
  std::printf("pdf: %zu characters\n", chars);
  compare("120,000-character PDF", rounds, 1, read_pdf, [&] {
    if (std::system(command.c_str()) != 0) std::exit(1);
  });
  return 0;
}
