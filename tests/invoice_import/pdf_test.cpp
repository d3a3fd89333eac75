// PDF text: a LibreOffice invoice with Arabic and a table, a locked file,
// the text limit at its exact edge, and a file made to exhaust the reader.
#include <sys/resource.h>

#include "invoice_fixture.hpp"
#include "invoice_import/pdf_budget.hpp"
#include "invoice_import/pdf_text.hpp"

namespace vpos::testing {
namespace {

size_t scalars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  out.push_back(text.substr(start));
  return out;
}

TEST(InvoicePdf, TableRowsStayOnOneLine) {
  auto r = read(fixture("supplier.pdf"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "pdf");
  EXPECT_TRUE(r->rows.empty());
  // No embedding marks around the right-to-left runs.
  for (const char* mark : {"\u202A", "\u202B", "\u202C"}) EXPECT_EQ(r->text.find(mark), std::string::npos);
  bool sugar_row = false, rice_row = false;
  for (const std::string& line : lines_of(r->text)) {
    if (line.find("Sugar, white") != std::string::npos && line.find("25.5") != std::string::npos) sugar_row = true;
    if (line.find("Rice") != std::string::npos && line.find("30") != std::string::npos) rice_row = true;
  }
  EXPECT_TRUE(sugar_row && rice_row) << r->text;
  EXPECT_NE(r->text.find("الكمية"), std::string::npos) << r->text;
  EXPECT_NE(r->text.find("second sheet"), std::string::npos);  // the second page follows
}

TEST(InvoicePdf, LockedOrDamagedFilesFailAtExtraction) {
  TempDir dir;
  write_file(dir / "broken.pdf", "%PDF-1.4\nnot really\n");
  for (const fs::path& p : {fixture("locked.pdf"), dir / "broken.pdf"})
    EXPECT_TRUE(failure(read(p)).starts_with("Extract invoice PDF text: ")) << p << ": " << failure(read(p));
}

TEST(InvoicePdf, TextLimitAtItsEdge) {
  TempDir dir;
  // Pages of 100-character lines and a last line whose length is tuned so
  // that the whole text is exactly the limit; then one character more. The
  // probe measures what the extractor adds around the lines.
  auto pages_with_tail = [](size_t tail) {
    std::vector<std::vector<std::string>> pages(20, std::vector<std::string>(59, std::string(100, 'x')));
    pages.back().resize(66, std::string(100, 'x'));
    pages.back().push_back(std::string(tail, 'y'));
    return pages;
  };
  write_file(dir / "probe.pdf", make_pdf(pages_with_tail(10)));
  auto probe = read(dir / "probe.pdf");
  ASSERT_TRUE(probe) << failure(probe);
  const size_t base = scalars(probe->text) - 10;
  ASSERT_LT(base, kInvoiceMaxTextChars);
  const size_t tail = kInvoiceMaxTextChars - base;
  ASSERT_LT(tail, 200u) << "the probe's text is shorter than planned: " << base;

  write_file(dir / "exact.pdf", make_pdf(pages_with_tail(tail)));
  auto exact = read(dir / "exact.pdf");
  ASSERT_TRUE(exact) << failure(exact);
  EXPECT_EQ(scalars(exact->text), kInvoiceMaxTextChars);
  write_file(dir / "over.pdf", make_pdf(pages_with_tail(tail + 1)));
  EXPECT_EQ(failure(read(dir / "over.pdf")), "Invoice text is too long");
}

TEST(InvoicePdf, InflationBombIsRefusedWithinBoundedMemory) {
  // 400 KB whose content stream inflates to 256 MB: one array of 43 million
  // operands, which the PDF library would hold whole. The reader's process
  // refuses it by the inflation budget before the library reads it, the
  // same way on any machine; this process never holds more than the file.
  TempDir dir;
  const std::string bomb = make_pdf_bomb(256u << 20);
  ASSERT_LT(bomb.size(), 1u << 20);
  write_file(dir / "bomb.pdf", bomb);
  EXPECT_EQ(failure(read(dir / "bomb.pdf")), kPdfTooMuchMemory);
  struct rusage children, self;
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  ASSERT_EQ(getrusage(RUSAGE_SELF, &self), 0);
  EXPECT_LE(children.ru_maxrss, long(kPdfMaxAddressSpace / 1024)) << "peak KiB of the reader's process";
  EXPECT_LT(self.ru_maxrss, 512L * 1024) << "peak KiB";
  // The reader is whole again for the next file.
  auto r = read(fixture("supplier.pdf"));
  EXPECT_TRUE(r) << failure(r);
}

// The budget counts what the text is drawn from, up to its edge, and not
// the images a text reader never decodes.
TEST(InvoicePdf, InflationBudgetAtItsEdge) {
  TempDir dir;
  const size_t margin = 1u << 20;
  struct Case {
    const char* what;
    std::string pdf;
    bool read;
  } cases[] = {
      {"content just within the budget", make_padded_pdf("Invoice 17", kPdfMaxInflatedBytes - margin), true},
      {"content just past the budget", make_padded_pdf("Invoice 17", kPdfMaxInflatedBytes + margin), false},
      {"an image past the budget beside a short text", make_padded_pdf("Invoice 17", 0, kPdfMaxInflatedBytes + margin),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "file.pdf", c.pdf);
    auto r = read(dir / "file.pdf");
    if (c.read) {
      ASSERT_TRUE(r) << failure(r);
      EXPECT_NE(r->text.find("Invoice 17"), std::string::npos) << r->text;
    } else {
      EXPECT_EQ(failure(r), kPdfTooMuchMemory);
    }
  }
}

}  // namespace
}  // namespace vpos::testing
