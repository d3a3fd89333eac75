// Workbooks: XLSX written by hand and by libxlsxwriter, ODS and XLS written
// by LibreOffice, XLS and XLSB of our own beside LibreOffice's reading of
// them, the row limit across sheets, format detection, and files made to
// exhaust the readers.
#include <sys/resource.h>

#include "invoice_fixture.hpp"
#include "invoice_import/binary_writer.hpp"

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

// Both sheets come back as one list of rows, each sheet padded to the width of its own used range:
// five rows of six cells, then two rows of two. Numeric dates stay serial numbers such as 45292, a
// date stored as ISO text keeps its spelling, and errors come out as their codes.
TEST(InvoiceXlsx, EveryCellKindFromTheUsedRange) {
  auto r = read(fixture("supplier.xlsx"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "xlsx");
  EXPECT_EQ(r->rows, kSupplierXlsx);
}

// The spelling of the extension decides how the reader is picked. In capitals it is no hint, so
// the content has to tell; in lower case it names the reader outright, and content of another kind
// then fails.
TEST(InvoiceXlsx, CapitalExtensionIsReadByContent) {
  TempDir dir;
  fs::copy_file(fixture("supplier.xlsx"), dir / "SUPPLIER.XLSX");
  auto r = read(dir / "SUPPLIER.XLSX");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "xlsx");
  EXPECT_EQ(r->rows, kSupplierXlsx);

  // Content that no workbook reader opens.
  write_file(dir / "notes.XLSX", "just some text\n");
  // The message is about detection: no reader was chosen, so none got as far as complaining about
  // a damaged file.
  EXPECT_EQ(failure(read(dir / "notes.XLSX")), "Read invoice workbook: the workbook's format cannot be detected");
  // A lower-case extension is taken at its word.
  fs::copy_file(fixture("supplier.ods"), dir / "really-ods.xlsx");
  // Just the step prefix is compared, because what follows it is the XLSX reader's own account of
  // what it misses in an ODS package.
  EXPECT_TRUE(failure(read(dir / "really-ods.xlsx")).starts_with("Read invoice workbook: "))
      << failure(read(dir / "really-ods.xlsx"));
}

// The limit is on the sum over the sheets. Neither 300 nor 250 rows is too many alone, but 550 is,
// while 300 + 200 lands exactly on 500 and must pass.
TEST(InvoiceXlsx, RowLimitCountsEverySheet) {
  TempDir dir;
  write_xlsx(dir / "550.xlsx", {{"A", numbered_rows("a", 300)}, {"B", numbered_rows("b", 250)}});
  write_xlsx(dir / "500.xlsx", {{"A", numbered_rows("a", 300)}, {"B", numbered_rows("b", 200)}});
  // Empty rows inside the used range count: content in rows 1 and 501.
  Rows gap(501);
  // Rows 2 to 500 stay empty vectors. With two filled rows 500 apart the used range is 501 rows,
  // one over the limit, so a reader that counted filled rows would see 2 and let it through.
  gap.front() = {"first"};
  gap.back() = {"last"};
  write_xlsx(dir / "gap.xlsx", {{"A", gap}});

  EXPECT_EQ(failure(read(dir / "550.xlsx")), "Invoice has more than 500 rows");
  EXPECT_EQ(failure(read(dir / "gap.xlsx")), "Invoice has more than 500 rows");
  auto r = read(dir / "500.xlsx");
  ASSERT_TRUE(r) << failure(r);
  // Stops the test here if the count is off, since the checks below index up to row 499.
  ASSERT_EQ(r->rows.size(), 500u);
  EXPECT_EQ(r->rows[0], (std::vector<std::string>{"a0", "0"}));
  // Index 299 is the last row of sheet A and 300 the first of sheet B, so the pair shows that the
  // sheets join in workbook order with no row lost or added between them.
  EXPECT_EQ(r->rows[299], (std::vector<std::string>{"a299", "299"}));
  EXPECT_EQ(r->rows[300], (std::vector<std::string>{"b0", "0"}));
  EXPECT_EQ(r->rows[499], (std::vector<std::string>{"b199", "199"}));
}

// Each case damages one part of a minimal workbook and expects the message to name the step, the
// sheet and, where there is one, the cell.
TEST(InvoiceXlsx, BrokenPartsNameTheirStep) {
  TempDir dir;
  // The workbook reaches its parts through these ids: sheet S carries r:id r1, which resolves to
  // s.xml, and the shared strings are found by their relationship type. Targets are relative to
  // xl/, so they must match the part names in book below.
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="s.xml"/>)"
      R"(<Relationship Id="r2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="ss.xml"/></Relationships>)";
  const std::string workbook =
      R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" r:id="r1"/></sheets></workbook>)";
  // A package complete enough to open; the cases vary the sheet XML and otherwise keep the parts
  // sound, so a failure can come from nothing but the damage under test.
  auto book = [&](const std::string& sheet, const std::string& strings) {
    return std::vector<std::pair<std::string, std::string>>{{"xl/workbook.xml", workbook},
                                                            {"xl/_rels/workbook.xml.rels", rels},
                                                            {"xl/s.xml", sheet},
                                                            {"xl/ss.xml", strings}};
  };
  // One string means index 0 is the only valid one. The missing-string case asks for index 1, the
  // first that does not exist.
  const std::string one_string = "<sst><si><t>only</t></si></sst>";
  // Two conventions steer the loop below: empty parts mean the file is not a ZIP at all, and an
  // expected text ending in a colon and a space is a prefix, not the whole message.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string expected;
  };
  // XFD is the last of 16384 columns, so XFE1 is the nearest reference that must be refused. In
  // wide-range both cells are valid and 500 rows is within the row limit, but 500 x 16384 makes
  // 8,192,000 cells, which have to be charged to the memory budget even though all but two are
  // empty.
  const std::vector<Case> cases = {
      {"not-a-zip", {}, "Read invoice workbook: "},
      {"no-workbook", {{"xl/other.xml", "<x/>"}}, "Read invoice workbook: the file holds no workbook part"},
      {"mismatched", book("<worksheet><sheetData><row></sheetData></worksheet>", one_string),
       "Read invoice sheet: S: the XML holds a mismatched end tag"},
      {"bad-number",
       book("<worksheet><sheetData><row><c r=\"A1\"><v>12,5</v></c></row></sheetData></worksheet>", one_string),
       "Read invoice sheet: S: cell A1 holds a number that cannot be read"},
      {"bad-ref",
       book("<worksheet><sheetData><row><c r=\"XFE1\"><v>1</v></c></row></sheetData></worksheet>", one_string),
       "Read invoice sheet: S: a cell has the bad reference XFE1"},
      {"doctype", book("<!DOCTYPE x [<!ENTITY a \"aaaa\">]><worksheet/>", one_string),
       "Read invoice sheet: S: the XML holds a document type declaration"},
      // Two values make a used range of eight million cells.
      {"wide-range",
       book("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
            "<row r=\"500\"><c r=\"XFD500\"><v>1</v></c></row></sheetData></worksheet>",
            one_string),
       "Read invoice sheet: S: the cells take more than 64 MiB"},
      {"missing-string",
       book("<worksheet><sheetData><row><c r=\"B2\" t=\"s\"><v>1</v></c></row></sheetData></worksheet>", one_string),
       "Read invoice sheet: a cell names shared string 1, which the workbook does not hold"},
  };
  for (const Case& c : cases) {
    fs::path p = dir / (std::string(c.name) + ".xlsx");
    // The bytes open like a ZIP entry's signature but no directory follows, so the file gets past
    // a look at its first bytes and fails on opening.
    if (c.parts.empty()) write_file(p, "PK\x03\x04 but nothing more");
    else write_zip(p, c.parts);
    std::string got = failure(read(p));
    // The prefix form is for failures whose ending is not fixed by this test; the rest are
    // compared whole, so a change of wording shows up here.
    if (c.expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    else EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(InvoiceXlsx, InflationBombFailsWithinItsBudget) {
  // 300 MiB of empty rows in 450 KB: the reader stops at 64 MiB of the part.
  auto r = read(fixture("bomb.xlsx"));
  // The message names the part as well as the sheet, because the budget is on the inflated bytes
  // of a single part and is hit while the sheet is still being read.
  EXPECT_EQ(failure(r), "Read invoice sheet: Sheet1: the part xl/worksheets/sheet1.xml inflates to more than 64 MiB");
  struct rusage usage;
  // The peak is the high-water mark of the whole process and never falls again, so tests that ran
  // earlier in the same process count towards it. Linux gives it in KiB, which makes the bound
  // below 512 MiB.
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "peak KiB";  // streamed, never held whole
}

// ODS cells carry dates as ISO text, so 2024-01-15 appears here where the XLS workbook with the
// same items gives the serial 45306. The first sheet is padded to five columns and the second
// stays at two.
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

// ODS stores a run of equal rows or cells once with a repeat count. The reader has to copy a run
// that holds values, as in the three 1.25 rows, yet skip over a run that is merely trailing or
// leading emptiness.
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

// A few bytes of XML can claim billions of rows or cells. The files here check that a count is
// compared with the limits before anything is copied.
TEST(InvoiceOds, RepeatedRowsPastTheLimit) {
  TempDir dir;
  // Wraps the given rows in one table named T, the name the sheet errors below must show.
  auto content = [](const std::string& rows) {
    return R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
           R"(<office:body><office:spreadsheet><table:table table:name="T">)" +
           rows + "</table:table></office:spreadsheet></office:body></office:document-content>";
  };
  const std::string mime = "application/vnd.oasis.opendocument.spreadsheet";
  // One cell element stands for repeat x cols values of 1, so row(500, 2) gives 500 rows of two
  // cells. Both counts are ints, and the largest used here, 2,000,000,000, still fits in 32 bits.
  auto row = [](int repeat, int cols) {
    return "<table:table-row table:number-rows-repeated=\"" + std::to_string(repeat) +
           "\"><table:table-cell office:value-type=\"float\" office:value=\"1\" table:number-columns-repeated=\"" +
           std::to_string(cols) + "\"/></table:table-row>";
  };
  write_zip(dir / "500.ods", {{"mimetype", mime}, {"content.xml", content(row(500, 2))}});
  write_zip(dir / "501.ods", {{"mimetype", mime}, {"content.xml", content(row(501, 2))}});
  // Two billion rows must end in the same message as 501; a reader that expanded the run first
  // would run out of memory before it could answer.
  write_zip(dir / "endless.ods", {{"mimetype", mime}, {"content.xml", content(row(2'000'000'000, 2))}});
  // One row is well within the row limit, so this reaches the check on the width of a row.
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
  // The last row is a copy made from the repeat count, so its two cells show that both repeats
  // were applied right up to the limit.
  EXPECT_EQ(ok->rows.back(), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(failure(read(dir / "501.ods")), "Invoice has more than 500 rows");
  EXPECT_EQ(failure(read(dir / "endless.ods")), "Invoice has more than 500 rows");
  EXPECT_EQ(failure(read(dir / "wide.ods")), "Read invoice sheet: T: a row has more than 16384 cells");
  // 500 rows x 16384 columns are each exactly at their limit, so neither check fires. The budget
  // has to charge for a cell itself, not just for its text: 64 MiB over 8,192,000 cells is a
  // little more than 8 bytes apiece.
  EXPECT_EQ(failure(read(dir / "blanks.ods")), "Read invoice sheet: T: the cells take more than 64 MiB");
}

// A binary workbook and the XLSX that LibreOffice made of the same sheets
// (written from one document, or read from this file and saved again): the
// rows must be the same, read by our two readers.
void expect_twins(const std::string& binary, const std::string& xlsx) {
  auto b = read(fixture(binary));
  auto x = read(fixture(xlsx));
  // A failed ASSERT leaves this helper but not the test that called it, which is why the callers
  // read the file again and assert on their own result.
  ASSERT_TRUE(b) << binary << ": " << failure(b);
  ASSERT_TRUE(x) << xlsx << ": " << failure(x);
  // The loop below indexes both lists by the same number, so unequal lengths must stop here.
  ASSERT_EQ(b->rows.size(), x->rows.size()) << binary;
  // Compared row by row so that a difference is reported with its row number instead of as two
  // whole workbooks.
  for (size_t i = 0; i < b->rows.size(); ++i) EXPECT_EQ(b->rows[i], x->rows[i]) << binary << " row " << i;
}

// The twin check catches differences between the two readers, but not a mistake they share; the
// literal rows after it pin the values themselves.
TEST(InvoiceXls, LibreOfficeWorkbookReadsAsItsXlsxTwin) {
  expect_twins("calc.xls", "calc.xlsx");
  auto r = read(fixture("calc.xls"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "xls");
  const Rows& rows = r->rows;
  // Rows 0 to 9 are the first two sheets, 10 to 129 the 120 notes and 130 to 133 the last four.
  // The fixed indexes below rest on this split.
  ASSERT_EQ(rows.size(), 10u + 120u + 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"فاتورة مورد — شركة النيل", "", "", "", ""}));
  // 15 January 2024 is serial day 45306; the empty text cells stay "".
  EXPECT_EQ(rows[3], (std::vector<std::string>{"شاي العروسة ٢٥٠ جم", "6221031490019", "10", "12.5", "45306"}));
  EXPECT_EQ(rows[5], (std::vector<std::string>{"Rice", "", "2", "30", ""}));
  EXPECT_EQ(rows[8], (std::vector<std::string>{"true", "0.15", "99.99", "#DIV/0!", ""}));
  EXPECT_EQ(rows[9], (std::vector<std::string>{"second sheet", "7"}));
  // The notes: shared strings past the first record, one of them split
  // over the CONTINUE that follows it.
  EXPECT_EQ(rows[10][0], "ملاحظة 0: استلمت البضاعة بحالة جيدة وراجعها أمين المخزن");
  // Row 129 is the last of the notes, number 119 counted from 0. If the reader lost its place at a
  // record boundary, the strings after it would be the ones to come out wrong.
  EXPECT_EQ(rows[129][0], "note line 119: delivered in good order, checked by the store keeper");
  // Formula results, numbers in a date-time style, a MULRK run.
  EXPECT_EQ(rows[130], (std::vector<std::string>{"formula text", "Sugar", "12.5", "", "true", "#N/A", ""}));
  // A date-time style does not change the text: the number comes out with its fraction, here about
  // 02:57:46 on day 45306.
  EXPECT_EQ(rows[131], (std::vector<std::string>{"date-time", "45306.123456789", "0.5", "", "", "", ""}));
  EXPECT_EQ(rows[132], (std::vector<std::string>{"numbers", "1", "2.5", "-3", "0.25", "-0.01", "100000"}));
  EXPECT_EQ(rows[133], (std::vector<std::string>{"barcode", "6221031490019", "45306.123456789", "", "", "", ""}));
}

TEST(InvoiceXls, SmallWorkbookInTheMiniStream) {
  // 3.5 KB: the workbook stream sits in the mini stream behind the summary
  // streams; a shared string goes on in a CONTINUE with 16-bit characters.
  EXPECT_LT(fs::file_size(fixture("tiny.xls")), 4096u);
  expect_twins("tiny.xls", "tiny.xlsx");
  auto r = read(fixture("tiny.xls"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->rows, (Rows{
                         {"Item", "Qty", "Cost", "When"},
                         {"Tea شاي العروسة", "3", "12.5", "45306.123456789"},
                         {"Sugar", "1.5", "0.1", "-7"},
                         {"", "", "", ""},
                         {"Rice", "30", "true", "#DIV/0!"},
                         {"false", "#N/A", "", "0.5"},
                     }));
}

// Excel 95 stores text as 8-bit characters, so the reader must map them through a code page to
// reach Unicode. The rows hold Arabic as well as an accented Latin letter, which a plain ASCII or
// Latin-1 reading would not both survive.
TEST(InvoiceXls, Excel95WorkbookInItsCodePage) {
  expect_twins("excel95.xls", "excel95.xlsx");
  auto r = read(fixture("excel95.xls"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->rows, (Rows{
                         {"الصنف", "Qty"},
                         {"شاي العروسة 250 جم", "10"},
                         {"Café", "0.1"},
                         {"ok", "false"},
                     }));
}

TEST(InvoiceXlsb, EveryCellRecordReadsAsItsXlsxTwin) {
  // LibreOffice writes no XLSB: this one is ours, and its twin is what
  // LibreOffice read of it. Its extension in capitals has the content decide.
  TempDir dir;
  fs::copy_file(fixture("binary.xlsb"), dir / "binary.XLSX");
  auto r = read(dir / "binary.XLSX");
  ASSERT_TRUE(r) << failure(r);
  // The format is reported as xlsx for the binary variant too, so it does not tell the two apart.
  EXPECT_EQ(r->format, "xlsx");
  EXPECT_EQ(r->rows, (Rows{
                         {"Item", "Qty", "Cost", "When"},
                         {"شاي العروسة ٢٥٠ جم", "3", "12.5", "45306.123456789"},
                         {"Sugar", "0.1", "-7", ""},
                         {"", "true", "#DIV/0!", "0.5"},
                         {"Rice", "30", "false", "#DIV/0!"},
                         {"second", "2"},
                         {"Item", ""},
                         // The compact records, each one column past the cell before it.
                         {"", "compact", "4", "2.25", "true", "#N/A", "tea", "Sugar"},
                         {"", "", "", "", "", "", "", ""},
                         {"Item", "", "-7", "", "", "9", "0.5", "false"},
                     }));
  // This is the XLSX twin from the fixtures. The file of the same name made in the temporary
  // directory below has the binary content instead.
  auto x = read(fixture("binary.xlsx"));
  ASSERT_TRUE(x) << failure(x);
  EXPECT_EQ(r->rows, x->rows);
  // A lower-case name is taken at its word: that content is no XLSX.
  fs::copy_file(fixture("binary.xlsb"), dir / "binary.xlsx");
  EXPECT_EQ(failure(read(dir / "binary.xlsx")),
            "Read invoice workbook: the workbook is in the binary XLSB format, not XLSX");
}

// n rows of one RK number each, from row `from`.
std::string rk_rows(uint16_t from, uint16_t n) {
  // The row numbers start at `from` but the values start at 0: rk_rows(10, 200) fills rows 10 to
  // 209 with 0 to 199.
  std::string cells;
  for (uint16_t r = 0; r < n; ++r) cells += rk_cell(uint16_t(from + r), 0, r);
  return cells;
}

// The files are built in memory, each sound except for one limit passed or one structure damaged.
// Several need bytes that the writer would not produce, so its output is patched after the fact.
TEST(InvoiceXls, LimitsAndDamage) {
  TempDir dir;
  const std::string long_text(30000, 'x');
  // The cells are tiny records, so the size shows up only once the shared string is put into each:
  // 3,000 x 30,000 characters is 90,000,000 bytes against a budget of 67,108,864.
  std::string bomb_cells;  // 3,000 cells naming one 30,000-character string: 90 MB of cells
  for (uint16_t r = 0; r < 500; ++r)
    for (uint16_t c = 0; c < 6; ++c) bomb_cells += shared_cell(r, c, 0);
  // Starts as a valid table holding the first 8,000 characters; the two patches below make it
  // announce the full string, whose remainder follows in other records.
  std::string long_sst = sst({long_text.substr(0, 8000)});
  // The string's last 22,000 characters in CONTINUE records, each starting
  // with its flags byte.
  std::string long_cont;
  // Three records carry the remainder: 8,000, 8,000 and 6,000 characters. The zero flags byte says
  // 8-bit characters; without it the first x of each piece would be taken for flags.
  for (size_t at = 8000; at < long_text.size(); at += 8000)
    long_cont += biff(0x003C, std::string(1, '\0') + long_text.substr(at, 8000));
  // Offset 4 is just past the record's type and size. The two counts there, strings used and
  // strings stored, are both set to 1.
  long_sst.replace(4, 8, le32(1) + le32(1));
  // The string's own length follows the two counts, at 4 + 8 = 12. It must be the full 30,000, not
  // the 8,000 in this record, or the reader would stop before the continuations.
  long_sst.replace(12, 2, le16(30000));
  // A thousand sheets naming one substream of 2,000 blank cells: each
  // reading is short, together they pass the stream's length.
  std::string blanks;
  // The columns wrap at 256, the width of an XLS sheet, so the same cells are written again and
  // again: the substream grows long while the used range stays one short row.
  for (uint16_t c = 0; c < 2000; ++c) blanks += biff(0x0201, cell_head(0, c % 256));
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 1000; ++i) many.push_back({"S" + std::to_string(i), blanks});
  // The failure is expected at S1, the second sheet, since the names count from 0: one reading of
  // the shared substream is fine, and the next already takes the total too far.
  const std::string stack = compound_file({{"Workbook", xls_stream(many, "", true)}});
  // The directory's first sector chained to itself in the FAT.
  std::string fat_loop = xls_file({{"S", rk_rows(0, 1)}});
  auto u32_at = [&](size_t at) { return uint32_t(uint8_t(fat_loop[at])) | uint32_t(uint8_t(fat_loop[at + 1])) << 8; };
  // The header holds the first directory sector at offset 48 and the first FAT sector at offset
  // 76. The lambda reads the low two bytes of each, enough for the small sector numbers of a
  // one-row file.
  const uint32_t dir_sector = u32_at(48), fat_sector = u32_at(76);
  // Sector n starts at (n + 1) * 512 because the header fills the first 512 bytes, and a FAT entry
  // takes 4 bytes. The entry for the directory's sector now names that sector itself, so a reader
  // following the chain without a bound would never finish.
  fat_loop.replace((fat_sector + 1) * 512 + 4 * dir_sector, 4, le32(dir_sector));

  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The pairs gap and far-apart sit on either side of the row limit: rows 0 and 500 span 501 rows
  // and fail on the count, while rows 0 and 499 span 500 and fail on memory, at 500 x 16001 cells.
  // Failures that hang on a shared string carry no sheet name; those found in a sheet's own
  // records name the sheet.
  const std::vector<Case> cases = {
      {"550", xls_file({{"A", rk_rows(0, 300)}, {"B", rk_rows(0, 250)}}), "Invoice has more than 500 rows"},
      {"gap", xls_file({{"A", rk_cell(0, 0, 1) + rk_cell(500, 0, 2)}}), "Invoice has more than 500 rows"},
      {"far-apart", xls_file({{"A", rk_cell(0, 0, 1) + rk_cell(499, 16000, 2)}}),
       "Read invoice sheet: A: the cells take more than 64 MiB"},
      {"strings-bomb", xls_file({{"A", bomb_cells}}, long_sst + long_cont),
       "Read invoice sheet: the cells take more than 64 MiB"},
      {"same-substream", stack, "Read invoice sheet: S1: the workbook's sheets overlap"},
      {"missing-string", xls_file({{"A", shared_cell(1, 1, 1)}}, sst({"only"})),
       "Read invoice sheet: a cell names shared string 1, which the workbook does not hold"},
      {"password", xls_file({{"A", rk_rows(0, 1)}}, biff(0x002F, std::string(54, '\0'))),
       "Read invoice workbook: the workbook is protected by a password"},
      {"cut-record", xls_file({{"A", rk_rows(0, 1) + std::string("\x7E\x02\xFF\x00", 4)}}),
       "Read invoice sheet: A: a record runs past the end of the workbook stream"},
      {"not-a-number", xls_file({{"A", number_cell(0, 0, std::numeric_limits<double>::quiet_NaN())}}),
       "Read invoice sheet: A: cell A1 holds a number that cannot be read"},
      {"no-workbook", compound_file({{"Other", std::string(100, 'x')}}),
       "Read invoice workbook: the file holds no workbook stream"},
      {"sector-loop", fat_loop,
       "Read invoice workbook: the compound file is damaged: its directory: a sector chain is broken"},
      {"plain-text", "not a compound file at all, but long enough to be one" + std::string(600, ' '),
       "Read invoice workbook: the file is not an XLS workbook"},
      {"biff2", compound_file({{"Workbook", biff(0x0809, le16(0x0200) + le16(5))}}),
       "Read invoice workbook: the workbook is in an Excel format older than Excel 5, which cannot be read"},
  };
  for (const Case& c : cases) {
    fs::path p = dir / (std::string(c.name) + ".xls");
    write_file(p, c.bytes);
    EXPECT_EQ(failure(read(p)), c.expected) << c.name;
  }

  // At the limit, two sheets; the long string read whole across its
  // continuations.
  write_file(dir / "500.xls", xls_file({{"A", rk_rows(0, 300)}, {"B", rk_rows(10, 200)}}));
  auto ok = read(dir / "500.xls");
  ASSERT_TRUE(ok) << failure(ok);
  ASSERT_EQ(ok->rows.size(), 500u);
  EXPECT_EQ(ok->rows[299], (std::vector<std::string>{"299"}));
  EXPECT_EQ(ok->rows[300], (std::vector<std::string>{"0"}));
  // The same string table as in strings-bomb, named by one cell instead of 3,000. It must pass,
  // which shows that the bomb failed on the total and not on the table.
  write_file(dir / "long.xls", xls_file({{"A", shared_cell(0, 0, 0)}}, long_sst + long_cont));
  auto long_read = read(dir / "long.xls");
  ASSERT_TRUE(long_read) << failure(long_read);
  EXPECT_EQ(long_read->rows, (Rows{{long_text}}));
}

// The binary twin of the XLS limits, with the addition of compact cell records, which carry no
// column and so depend on the cell before them.
TEST(InvoiceXlsb, LimitsAndDamage) {
  TempDir dir;
  auto rk_sheet = [](uint32_t n) {
    std::string rows;
    // An RK number keeps an integer in its upper 30 bits, and bit 1 marks it as one: row 5 is
    // written as 5 << 2 | 2 = 22 and reads back as 5.
    for (uint32_t r = 0; r < n; ++r) rows += brt_row(r) + brt(2, brt_cell(0) + le32(r << 2 | 2));
    return xlsb_sheet(rows);
  };
  std::string bomb_rows;
  // The same sum as for XLS: 500 rows x 6 cells, each naming the 30,000-character string at index
  // 0, make 90 MB.
  for (uint32_t r = 0; r < 500; ++r) {
    bomb_rows += brt_row(r);
    for (uint32_t c = 0; c < 6; ++c) bomb_rows += brt(7, brt_cell(c) + le32(0));
  }
  const std::string strings = xlsb_strings({std::string(30000, 'x')});
  // Puts the given records in row 0, so the cell named in an error is always in row 1: column 2
  // reads as C1.
  auto one_cell = [](const std::string& record) { return xlsb_sheet(brt_row(0) + record); };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sheets;
    std::string expected;
  };
  // Columns count from 0, so 16383 is XFD and 16384 the first past the end. A compact record after
  // a cell at 16383 would land there too, and one that opens a row has no cell to follow. The
  // damaged texts claim 1,000 characters and hold two, so a reader must check the length against
  // the record before copying.
  const std::vector<Case> cases = {
      {"550", {{"A", rk_sheet(300)}, {"B", rk_sheet(250)}}, "Invoice has more than 500 rows"},
      {"strings-bomb", {{"A", xlsb_sheet(bomb_rows)}}, "Read invoice sheet: the cells take more than 64 MiB"},
      {"far-apart",
       {{"A", xlsb_sheet(brt_row(0) + brt(1, brt_cell(0)) + brt(4, brt_cell(0) + '\1') + brt_row(499) +
                         brt(4, brt_cell(16383) + '\1'))}},
       "Read invoice sheet: A: the cells take more than 64 MiB"},
      {"past-xfd",
       {{"A", one_cell(brt(4, brt_cell(16384) + '\1'))}},
       "Read invoice sheet: A: a cell record is damaged"},
      {"huge-cell",
       {{"A", one_cell(brt(6, brt_cell(0) + wide(std::string(600'000, 'y'))))}},
       "Read invoice sheet: A: a record is too large"},
      {"bad-size",
       {{"A", xlsb_sheet(std::string("\x06\xFF\xFF\xFF\xFF\x01", 6))}},
       "Read invoice sheet: A: a record's size is damaged"},
      {"cut-short",
       {{"A", brt(129, "") + brt(145, "") + std::string("\x05\x10\x00\x00", 4)}},
       "Read invoice sheet: A: a record is cut short"},
      {"bad-text",
       {{"A", one_cell(brt(6, brt_cell(2) + le32(1000) + "ab"))}},
       "Read invoice sheet: A: cell C1 holds a text that cannot be read"},
      {"bad-error",
       {{"A", one_cell(brt(3, brt_cell(0) + '\x05'))}},
       "Read invoice sheet: A: cell A1 holds an error code that cannot be read"},
      // A compact cell takes the column after the previous one: a row cannot
      // start with one, nor go past the last column with one.
      {"compact-first",
       {{"A", one_cell(brt(13, le32(0) + le32(2)))}},
       "Read invoice sheet: A: a cell record is damaged"},
      {"compact-past-xfd",
       {{"A", one_cell(brt(4, brt_cell(16383) + '\1') + brt(15, le32(0) + '\1'))}},
       "Read invoice sheet: A: a cell record is damaged"},
      {"compact-short",
       {{"A", one_cell(brt(4, brt_cell(0) + '\1') + brt(13, std::string(3, '\0')))}},
       "Read invoice sheet: A: a cell record is damaged"},
      {"compact-bad-text",
       {{"A", one_cell(brt(4, brt_cell(1) + '\1') + brt(17, le32(0) + le32(1000) + "ab"))}},
       "Read invoice sheet: A: cell C1 holds a text that cannot be read"},
      {"compact-bad-number",
       {{"A", one_cell(brt(4, brt_cell(0) + '\1') + brt(16, le32(0) + "abc"))}},
       "Read invoice sheet: A: cell B1 holds a number that cannot be read"},
      {"missing-string",
       {{"A", one_cell(brt(7, brt_cell(0) + le32(1)))}},
       "Read invoice sheet: a cell names shared string 1, which the workbook does not hold"},
  };
  for (const Case& c : cases) {
    // The capital extension is needed: with a lower-case one the file would be refused as XLSB
    // before its records were read, and no case would get its own message.
    fs::path p = dir / (std::string(c.name) + ".XLSX");
    // The string table is the same for all cases, with index 0 as its one entry, so the
    // missing-string case names index 1.
    write_zip(p, xlsb_parts(c.sheets, strings));
    EXPECT_EQ(failure(read(p)), c.expected) << c.name;
  }
  write_zip(dir / "500.XLSX", xlsb_parts({{"A", rk_sheet(300)}, {"B", rk_sheet(200)}}, strings));
  auto ok = read(dir / "500.XLSX");
  ASSERT_TRUE(ok) << failure(ok);
  ASSERT_EQ(ok->rows.size(), 500u);
  // Row 499 is the last of sheet B, whose values start again at 0: 499 - 300 = 199.
  EXPECT_EQ(ok->rows[499], (std::vector<std::string>{"199"}));
}

}  // namespace
}  // namespace vpos::testing
