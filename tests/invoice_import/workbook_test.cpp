// Workbooks: XLSX written by hand and by libxlsxwriter, ODS and XLS written
// by LibreOffice, the row limit across sheets, format detection, and files
// made to exhaust the reader.
#include <sys/resource.h>

#include "invoice_fixture.hpp"

namespace vpos::testing {
namespace {

// The two sheets of supplier.xlsx, in workbook order.
const Rows kSupplierXlsx = {
    {"Item", "Barcode ", "Qty", "Unit cost", "Date", "Paid"},
    {"شاي العروسة ٢٥٠ جم", "6221031490019", "3", "12.5", "45292", "true"},
    {"Sugar", "", "#DIV/0!", "#N/A", "2024-01-15T10:30:00", "false"},
    {"  spaced  ", "", "-0.25", "0.1", "45292.75", "100000000000000000000"},
    {"Tea & sugar\nline two", "", "-7", "#VALUE!", "", ""},
    {"second", "2"},
    {"Item", ""},
};

TEST(InvoiceXlsx, EveryCellKindFromTheUsedRange) {
  auto r = read(fixture("supplier.xlsx"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "xlsx");
  EXPECT_EQ(r->rows, kSupplierXlsx);
}

TEST(InvoiceXlsx, CapitalExtensionIsReadByContent) {
  TempDir dir;
  fs::copy_file(fixture("supplier.xlsx"), dir / "SUPPLIER.XLSX");
  auto r = read(dir / "SUPPLIER.XLSX");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "xlsx");
  EXPECT_EQ(r->rows, kSupplierXlsx);

  // Content that no workbook reader opens, and an XLSB package.
  write_file(dir / "notes.XLSX", "just some text\n");
  EXPECT_EQ(failure(read(dir / "notes.XLSX")), "Read invoice workbook: the workbook's format cannot be detected");
  write_zip(dir / "binary.XLSX", {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.bin", std::string(64, '\0')}});
  fs::copy_file(dir / "binary.XLSX", dir / "binary.xlsx");
  for (const char* name : {"binary.XLSX", "binary.xlsx"})
    EXPECT_EQ(failure(read(dir / name)),
              "Read invoice workbook: the workbook is in the binary XLSB format, which cannot be read")
        << name;
  // A lower-case extension is taken at its word.
  fs::copy_file(fixture("supplier.ods"), dir / "really-ods.xlsx");
  EXPECT_TRUE(failure(read(dir / "really-ods.xlsx")).starts_with("Read invoice workbook: ")) << failure(read(dir / "really-ods.xlsx"));
}

TEST(InvoiceXlsx, RowLimitCountsEverySheet) {
  TempDir dir;
  write_xlsx(dir / "550.xlsx", {{"A", numbered_rows("a", 300)}, {"B", numbered_rows("b", 250)}});
  write_xlsx(dir / "500.xlsx", {{"A", numbered_rows("a", 300)}, {"B", numbered_rows("b", 200)}});
  // Empty rows inside the used range count: content in rows 1 and 501.
  Rows gap(501);
  gap.front() = {"first"};
  gap.back() = {"last"};
  write_xlsx(dir / "gap.xlsx", {{"A", gap}});

  EXPECT_EQ(failure(read(dir / "550.xlsx")), "Invoice has more than 500 rows");
  EXPECT_EQ(failure(read(dir / "gap.xlsx")), "Invoice has more than 500 rows");
  auto r = read(dir / "500.xlsx");
  ASSERT_TRUE(r) << failure(r);
  ASSERT_EQ(r->rows.size(), 500u);
  EXPECT_EQ(r->rows[0], (std::vector<std::string>{"a0", "0"}));
  EXPECT_EQ(r->rows[299], (std::vector<std::string>{"a299", "299"}));
  EXPECT_EQ(r->rows[300], (std::vector<std::string>{"b0", "0"}));
  EXPECT_EQ(r->rows[499], (std::vector<std::string>{"b199", "199"}));
}

TEST(InvoiceXlsx, BrokenPartsNameTheirStep) {
  TempDir dir;
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="s.xml"/>)"
      R"(<Relationship Id="r2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="ss.xml"/></Relationships>)";
  const std::string workbook =
      R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" r:id="r1"/></sheets></workbook>)";
  auto book = [&](const std::string& sheet, const std::string& strings) {
    return std::vector<std::pair<std::string, std::string>>{
        {"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/s.xml", sheet}, {"xl/ss.xml", strings}};
  };
  const std::string one_string = "<sst><si><t>only</t></si></sst>";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not-a-zip", {}, "Read invoice workbook: "},
      {"no-workbook", {{"xl/other.xml", "<x/>"}}, "Read invoice workbook: the file holds no workbook part"},
      {"mismatched", book("<worksheet><sheetData><row></sheetData></worksheet>", one_string),
       "Read invoice sheet: S: the XML holds a mismatched end tag"},
      {"bad-number", book("<worksheet><sheetData><row><c r=\"A1\"><v>12,5</v></c></row></sheetData></worksheet>", one_string),
       "Read invoice sheet: S: cell A1 holds a number that cannot be read"},
      {"bad-ref", book("<worksheet><sheetData><row><c r=\"XFE1\"><v>1</v></c></row></sheetData></worksheet>", one_string),
       "Read invoice sheet: S: a cell has the bad reference XFE1"},
      {"doctype", book("<!DOCTYPE x [<!ENTITY a \"aaaa\">]><worksheet/>", one_string),
       "Read invoice sheet: S: the XML holds a document type declaration"},
      // Two values make a used range of eight million cells.
      {"wide-range", book("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                          "<row r=\"500\"><c r=\"XFD500\"><v>1</v></c></row></sheetData></worksheet>", one_string),
       "Read invoice sheet: S: the cells take more than 64 MiB"},
      {"missing-string", book("<worksheet><sheetData><row><c r=\"B2\" t=\"s\"><v>1</v></c></row></sheetData></worksheet>", one_string),
       "Read invoice sheet: a cell names shared string 1, which the workbook does not hold"},
  };
  for (const Case& c : cases) {
    fs::path p = dir / (std::string(c.name) + ".xlsx");
    if (c.parts.empty()) write_file(p, "PK\x03\x04 but nothing more");
    else write_zip(p, c.parts);
    std::string got = failure(read(p));
    if (c.expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    else EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(InvoiceXlsx, InflationBombFailsWithinItsBudget) {
  // 300 MiB of empty rows in 450 KB: the reader stops at 64 MiB of the part.
  auto r = read(fixture("bomb.xlsx"));
  EXPECT_EQ(failure(r), "Read invoice sheet: Sheet1: the part xl/worksheets/sheet1.xml inflates to more than 64 MiB");
  struct rusage usage;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "peak KiB";  // streamed, never held whole
}

TEST(InvoiceOds, LibreOfficeWorkbook) {
  auto r = read(fixture("supplier.ods"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "ods");
  EXPECT_EQ(r->rows, (Rows{
                         {"فاتورة مورد — شركة النيل", "", "", "", ""},
                         {"", "", "", "", ""},
                         {"الصنف", "الباركود", "الكمية", "سعر الوحدة", "التاريخ"},
                         {"شاي العروسة ٢٥٠ جم", "6221031490019", "10", "12.5", "2024-01-15"},
                         {"Sugar, white", "6220000000017", "1.5", "25.5", "2024-01-15"},
                         {"Rice", "", "2", "30", ""},
                         {"Rice", "", "2", "30", ""},
                         {"Rice", "", "2", "30", ""},
                         {"true", "0.15", "99.99", "#DIV/0!", ""},
                         {"second sheet", "7"},
                     }));
}

TEST(InvoiceOds, RepeatsAreCountedNotExpanded) {
  auto r = read(fixture("repeats.ods"));
  ASSERT_TRUE(r) << failure(r);
  // Leading empty rows and columns gone, the repeated value copied, the
  // merged cell's covered neighbour empty, the note left out, and the sheet
  // of a million empty rows adds nothing.
  EXPECT_EQ(r->rows, (Rows{
                         {"A", "A", "5", "", "a   b\nsecond\tline"},
                         {"", "1.25", "", "", ""},
                         {"", "1.25", "", "", ""},
                         {"", "1.25", "", "", ""},
                     }));
}

TEST(InvoiceOds, RepeatedRowsPastTheLimit) {
  TempDir dir;
  auto content = [](const std::string& rows) {
    return R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
           R"(<office:body><office:spreadsheet><table:table table:name="T">)" +
           rows + "</table:table></office:spreadsheet></office:body></office:document-content>";
  };
  const std::string mime = "application/vnd.oasis.opendocument.spreadsheet";
  auto row = [](int repeat, int cols) {
    return "<table:table-row table:number-rows-repeated=\"" + std::to_string(repeat) +
           "\"><table:table-cell office:value-type=\"float\" office:value=\"1\" table:number-columns-repeated=\"" +
           std::to_string(cols) + "\"/></table:table-row>";
  };
  write_zip(dir / "500.ods", {{"mimetype", mime}, {"content.xml", content(row(500, 2))}});
  write_zip(dir / "501.ods", {{"mimetype", mime}, {"content.xml", content(row(501, 2))}});
  write_zip(dir / "endless.ods", {{"mimetype", mime}, {"content.xml", content(row(2'000'000'000, 2))}});
  write_zip(dir / "wide.ods", {{"mimetype", mime}, {"content.xml", content(row(1, 2'000'000'000))}});
  // Empty texts in every cell of 500 full rows: no text, yet eight million cells.
  write_zip(dir / "blanks.ods",
            {{"mimetype", mime},
             {"content.xml", content("<table:table-row table:number-rows-repeated=\"500\"><table:table-cell "
                                     "office:value-type=\"string\" table:number-columns-repeated=\"16384\"/>"
                                     "</table:table-row>")}});
  auto ok = read(dir / "500.ods");
  ASSERT_TRUE(ok) << failure(ok);
  EXPECT_EQ(ok->rows.size(), 500u);
  EXPECT_EQ(ok->rows.back(), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(failure(read(dir / "501.ods")), "Invoice has more than 500 rows");
  EXPECT_EQ(failure(read(dir / "endless.ods")), "Invoice has more than 500 rows");
  EXPECT_EQ(failure(read(dir / "wide.ods")), "Read invoice sheet: T: a row has more than 16384 cells");
  EXPECT_EQ(failure(read(dir / "blanks.ods")), "Read invoice sheet: T: the cells take more than 64 MiB");
}

TEST(InvoiceXls, LibreOfficeWorkbookWithDates) {
  auto r = read(fixture("supplier.xls"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "xls");
  ASSERT_GE(r->rows.size(), 5u);
  EXPECT_EQ(r->rows[0][0], "فاتورة مورد — شركة النيل");
  // 15 January 2024 is serial day 45306 in the 1900 date system.
  EXPECT_EQ(r->rows[3], (std::vector<std::string>{"شاي العروسة ٢٥٠ جم", "6221031490019", "10", "12.5", "45306"}));
  EXPECT_EQ(r->rows[4], (std::vector<std::string>{"Sugar, white", "6220000000017", "1.5", "25.5", "45306"}));
  EXPECT_EQ(r->rows[9], (std::vector<std::string>{"second sheet", "7"}));
  EXPECT_EQ(r->rows.back()[0], "note line 119: delivered in good order, checked by the store keeper");

  // FreeXL opens no workbook holding an empty text cell; that is a failure
  // of the workbook, never an empty document.
  EXPECT_EQ(failure(read(fixture("empty-text.xls"))),
            "Read invoice workbook: the XLS reader could not parse this workbook");
  TempDir dir;
  write_file(dir / "tiny.xls", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 too short to be a compound file");
  EXPECT_TRUE(failure(read(dir / "tiny.xls")).starts_with("Read invoice workbook: ")) << failure(read(dir / "tiny.xls"));
}

}  // namespace
}  // namespace vpos::testing
