// The XLSX reports read back by an independent reader: LibreOffice's CSV
// conversion for what a shop sees in the cells, and the package's XML for the
// sheet names, frozen row, widths, bold headers and number formats. Every
// workbook of this file is written first and converted by one LibreOffice
// run; the tests then look at the results.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "xlsx_export/export_rows.hpp"
#include "xlsx_export/xlsx_export.hpp"

using namespace vpos;
using json = nlohmann::json;

namespace {

// Exports sales and purchases to XLSX and checks the workbooks through outside readers instead of
// the exporter's own code. The Exports fixture writes its workbooks once, passes three of them to
// a Python script and keeps its JSON answer, which the fixture's tests then read without changing
// it. Separate tests cover the step before, where JSON rows are decoded into export rows, and two
// risks of the writing itself: a save that fails half-way and text that XML cannot hold. Amounts
// go in as hundredths and quantities as thousandths, and come out as decimals.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> directory_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The order of a directory listing is unspecified, so it is sorted before it is compared. Hidden
  // names are listed too, so a leftover temporary shows up whatever it is called.
  std::sort(names.begin(), names.end());
  return names;
}

// The amounts agree with each other: 12345 - 345 + 1400 = 13400. The key extra is not a field of
// the row and must be ignored by the decoder.
json sale_row_json(int64_t receipt, const std::string& customer) {
  return {{"receipt_no", receipt}, {"created_at", "2026-01-05T08:00:00.000Z"},
          {"cashier_name", "منى"}, {"customer_name", customer},
          {"subtotal", 12345},     {"discount_total", 345},
          {"tax_total", 1400},     {"cogs", 9000},
          {"net_profit", 2000},    {"total", 13400},
          {"status", "completed"}, {"extra", "ignored"}};
}

// 1500 thousandths at 1200 make 1800, the 250 returned are worth 300, and 1800 - 300 - 1000 paid
// leaves 500 due. There is no supplier_reference, due_at is null and void_reason is empty, three
// different ways for a cell to end up blank.
json purchase_row_json() {
  return {{"purchase_no", 7},
          {"created_at", "2026-01-05T09:00:00.000Z"},
          {"supplier_name", "Nile"},
          {"employee_name", "Mona"},
          {"product_title", "Rice"},
          {"qty_milli", 1500},
          {"unit", "kg"},
          {"unit_cost", 1200},
          {"line_total", 1800},
          {"returned_qty_milli", 250},
          {"returned_total", 300},
          {"paid_total", 1000},
          {"balance_due", 500},
          {"status", "received"},
          {"payment_status", "partial"},
          {"due_at", nullptr},
          {"void_reason", ""}};
}

// Every workbook the tests look at, written once and read back once.
class Exports : public ::testing::Test {
 protected:
  // googletest runs this once before the fixture's first test, so the slow conversion is paid for
  // once.
  static void SetUpTestSuite() {
    dir_ = new vpos::testing::TempDir();
    auto sales =
        decode_sale_export_rows(json::array({sale_row_json(3000001, "=SUM(A1)"), sale_row_json(3000002, "Walk-in")}));
    ASSERT_TRUE(sales) << sales.error().message;
    // The result is stored and not checked here, so that a failed export is reported by the test
    // that looks at it.
    written_["sales"] = export_sales_xlsx((*dir_ / "sales.xlsx").string(), *sales);
    auto purchases = decode_purchase_export_rows(json::array({purchase_row_json()}));
    ASSERT_TRUE(purchases) << purchases.error().message;
    written_["purchases"] = export_purchases_xlsx((*dir_ / "purchases.xlsx").string(), *purchases);
    written_["empty"] = export_sales_xlsx((*dir_ / "empty.xlsx").string(), {});
    // A trailing space belongs to the file name.
    written_["spaced"] = export_sales_xlsx((*dir_ / "spaced.xlsx ").string(), *sales);

    std::string command = "python3 " + std::string(VORTHANE_SOURCE_DIR) + "/tests/xlsx_export/inspect_xlsx.py";
    // The quotes keep a path with spaces in one argument. The file with the trailing space is left
    // out, as its test looks only for its existence.
    for (const char* name : {"sales.xlsx", "purchases.xlsx", "empty.xlsx"})
      command += " '" + (*dir_ / name).string() + "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // Reads to the end before pclose, since a child that fills the pipe would block while we wait
    // for it. Blocks are appended by length, as fread adds no terminator.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the script and returns its status, so a crash of the reader is not taken
    // for a bad workbook.
    ASSERT_EQ(pclose(p), 0) << "the reader failed";
    read_ = new json(json::parse(out));
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works after a setup that stopped early.
    delete read_;
    delete dir_;
  }
  // The brackets add a null entry for an unknown name instead of failing, so pass only names given
  // to the script in the setup.
  static const json& book(const char* name) { return (*read_)[name]; }

  // Static because googletest makes a new fixture object for each test. They are plain pointers so
  // that the teardown, and not the end of the program, decides when the directory is removed.
  static vpos::testing::TempDir* dir_;
  static json* read_;
  static std::map<std::string, Result<int64_t>> written_;
};

vpos::testing::TempDir* Exports::dir_ = nullptr;
json* Exports::read_ = nullptr;
std::map<std::string, Result<int64_t>> Exports::written_;

TEST_F(Exports, SalesShowTheirAmountsWithTwoDecimalsAndTextStaysText) {
  ASSERT_TRUE(written_["sales"]);
  // The count covers data rows and leaves out the header.
  EXPECT_EQ(*written_["sales"], 2);
  const json& b = book("sales.xlsx");
  EXPECT_EQ(b["sheets"], json::array({"Sales Report"}));
  std::istringstream csv(b["csv"].get<std::string>());
  std::string header, first;
  // Splitting at line ends is enough here, as no cell of these rows contains one.
  std::getline(csv, header);
  std::getline(csv, first);
  EXPECT_EQ(
      header,
      "Receipt No,Date & Time,Cashier,Customer,Subtotal (EGP),Discount (EGP),Tax (EGP),COGS (EGP),Net Profit (EGP),"
      "Total (EGP),Status");
  // The customer =SUM(A1) comes out as typed. As a formula it would have shown a computed value.
  EXPECT_EQ(first, "3000001,2026-01-05T08:00:00.000Z,منى,=SUM(A1),123.45,3.45,14.00,90.00,20.00,134.00,completed");
  const json& cells = b["cells"];
  EXPECT_EQ(cells["D2"]["type"], "text");
  EXPECT_FALSE(cells["D2"]["formula"]);
  // The cell holds the number 123.45 itself, not 12345 with a format that hides the scale, so sums
  // in a spreadsheet come out right.
  EXPECT_EQ(cells["E2"]["value"], "123.45");
  EXPECT_EQ(cells["E2"]["numFmt"], "0.00");
  // Receipt numbers have a format of their own; with 0.00 this one would show as 3000001.00.
  EXPECT_EQ(cells["A2"]["numFmt"], "General");
  EXPECT_EQ(cells["A2"]["value"], "3000001");
}

TEST_F(Exports, HeadersAreBoldFrozenAndColumnsKeepTheirWidths) {
  for (const char* name : {"sales.xlsx", "purchases.xlsx"}) {
    const json& b = book(name);
    EXPECT_EQ(b["pane"]["ySplit"], "1") << name;
    EXPECT_EQ(b["pane"]["state"], "frozen") << name;
    // With no xSplit the pane freezes the header row but no column.
    EXPECT_TRUE(b["pane"]["xSplit"].is_null()) << name;
    EXPECT_TRUE(b["cells"]["A1"]["bold"]) << name;
    EXPECT_FALSE(b["cells"]["A2"]["bold"]) << name;
  }
  // The widths given, as the package stores them (the writer adds the cell padding).
  const std::vector<double> sales = {12, 23, 22, 22, 16, 16, 14, 14, 18, 14, 14};
  const json& cols = book("sales.xlsx")["cols"];
  ASSERT_EQ(cols.size(), sales.size());
  for (size_t i = 0; i < sales.size(); ++i) {
    // Column numbers start at 1. The check also shows that neighbours of equal width, such as the
    // two of 22, are stored one by one and not as a range.
    EXPECT_EQ(cols[i]["min"], i + 1);
    EXPECT_GE(cols[i]["width"].get<double>(), sales[i]) << "column " << i + 1;
    // The padding must stay below one unit: a width given as 12 is stored as at least 12 and less
    // than 13.
    EXPECT_LT(cols[i]["width"].get<double>(), sales[i] + 1) << "column " << i + 1;
  }
  EXPECT_EQ(book("purchases.xlsx")["cols"].size(), 18u);
}

TEST_F(Exports, PurchaseQuantitiesShowThreeDecimalsAndAMissingDueDateIsEmpty) {
  ASSERT_TRUE(written_["purchases"]);
  const json& b = book("purchases.xlsx");
  EXPECT_EQ(b["sheets"], json::array({"Purchases Report"}));
  std::istringstream csv(b["csv"].get<std::string>());
  std::string header, first;
  std::getline(csv, header);
  std::getline(csv, first);
  EXPECT_EQ(header,
            "Purchase No,Date & Time,Supplier,Received By,Product,Quantity,Unit,Unit Cost (EGP),Line Total (EGP),"
            "Returned Qty,Returned Value (EGP),Paid (EGP),Balance Due (EGP),Status,Payment Status,Due Date,"
            "Supplier Reference,Void Reason");
  // 1500 thousandths show as 1.500 and 250 as 0.250. The three commas at the end are the blank due
  // date, supplier reference and void reason.
  EXPECT_EQ(first,
            "7,2026-01-05T09:00:00.000Z,Nile,Mona,Rice,1.500,kg,12.00,18.00,0.250,3.00,10.00,5.00,received,partial,,,");
  // The stored number is 1.5; the third decimal comes from the format alone.
  EXPECT_EQ(b["cells"]["F2"]["value"], "1.5");
  EXPECT_EQ(b["cells"]["F2"]["numFmt"], "0.000");
}

TEST_F(Exports, AnEmptyReportIsItsHeaderRowAlone) {
  ASSERT_TRUE(written_["empty"]);
  EXPECT_EQ(*written_["empty"], 0);
  const json& b = book("empty.xlsx");
  // The first line end is also the last character, so there is exactly one line.
  EXPECT_EQ(b["csv"].get<std::string>().find('\n'), b["csv"].get<std::string>().size() - 1);
  EXPECT_FALSE(b["cells"].contains("A2"));
}

TEST_F(Exports, APathIsUsedAsGivenAndABlankOneWritesNothing) {
  ASSERT_TRUE(written_["spaced"]);
  EXPECT_TRUE(std::filesystem::exists(*dir_ / "spaced.xlsx "));
  // A path made of blanks alone counts as missing, although blanks in a longer path are kept.
  for (const char* path : {"", "   ", " \t"}) {
    auto r = export_sales_xlsx(path, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Export path is required");
  }
  // The export does not create the folder; it fails with its general prefix.
  auto missing = export_sales_xlsx((*dir_ / "no-such-folder" / "x.xlsx").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Excel export failed: ")) << missing.error().message;
}

}  // namespace

// ---------------------------------------------------------------- rows

TEST(ExportRows, EveryRowIsDecodedOrTheWholeListIsRefused) {
  struct Case {
    json rows;
    std::string error;
  };
  // Each bad row starts from a good one and spoils a single field, so the message can have one
  // cause.
  json fractional = sale_row_json(1, "x");
  // 12.5 must be refused, not cut to 12, or money would be lost silently.
  fractional["subtotal"] = 12.5;
  json missing = sale_row_json(1, "x");
  missing.erase("status");
  json wrong = sale_row_json(1, "x");
  wrong["cashier_name"] = 5;
  json huge = sale_row_json(1, "x");
  // This is one more than the largest signed 64-bit value, so it needs the unsigned type to get
  // into the JSON at all.
  huge["total"] = json::number_unsigned_t(9223372036854775808ull);
  // Row numbers in the messages start at 1. In the first case a good row comes before the bad one,
  // and still nothing is returned. A row given as an array is matched by position, so three values
  // end before the fourth field, customer_name.
  const std::vector<Case> cases = {
      {json::array({sale_row_json(1, "a"), fractional}), "row 2: subtotal must be a whole number"},
      {json::array({missing}), "row 1: missing status"},
      {json::array({wrong}), "row 1: cashier_name must be text"},
      {json::array({huge}), "row 1: total is out of range"},
      {json::array({"x"}), "row 1: must be an object or an array"},
      {json::array({json::array({1, "t", "c"})}), "row 1: missing customer_name"},
      {json::object(), "rows must be an array"},
  };
  for (const Case& c : cases) {
    auto r = decode_sale_export_rows(c.rows);
    ASSERT_FALSE(r) << c.rows.dump();
    EXPECT_EQ(r.error().message, c.error) << c.rows.dump();
  }
  // A row as an array of its values in field order; negative integers are integers.
  auto array =
      decode_sale_export_rows(json::array({json::array({5, "t", "c", "u", -100, 0, 0, 0, -100, -100, "refunded"})}));
  ASSERT_TRUE(array) << array.error().message;
  // Subtotal is the fifth value of the array, after receipt, date, cashier and customer.
  EXPECT_EQ((*array)[0].subtotal, -100);
  EXPECT_EQ((*array)[0].status, "refunded");
}

TEST(ExportRows, PurchaseDueDateAndReferenceMayBeNullOrAbsent) {
  json absent = purchase_row_json();
  // The sample row has no supplier_reference to begin with, so this one lacks both optional
  // fields.
  absent.erase("due_at");
  json given = purchase_row_json();
  given["due_at"] = "2026-02-04T09:00:00.000Z";
  given["supplier_reference"] = "INV-9";
  json bad = purchase_row_json();
  // Optional does not mean unchecked: a number is refused where text or null is allowed.
  bad["supplier_reference"] = 12;
  auto ok = decode_purchase_export_rows(json::array({absent, given}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE((*ok)[0].due_at);
  EXPECT_EQ((*ok)[1].due_at, "2026-02-04T09:00:00.000Z");
  EXPECT_EQ((*ok)[1].supplier_reference, "INV-9");
  auto refused = decode_purchase_export_rows(json::array({bad}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "row 1: supplier_reference must be text or null");
}

// ---------------------------------------------------------------- a save that fails

TEST(ExportSave, AFailedSaveLeavesTheOldFileByteForByteAndNoTemporary) {
  vpos::testing::TempDir dir;
  const auto target = dir / "report.xlsx";
  {
    // The inner block closes the stream, so the old text is on disk before it is read back.
    std::ofstream old(target, std::ios::binary);
    old << "the report of last month";
  }
  const std::string before = read_file(target);
  std::vector<DetailedSaleExportRow> rows(5000);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].receipt_no = int64_t(i);
    rows[i].customer_name = "Customer " + std::to_string(i * 7919);
  }
  // The child may write no byte to any file: the workbook cannot be saved.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The limit cannot be raised again once set, so it goes to a child process and this one can
  // still write.
  if (pid == 0) {
    // By default this signal kills a process that exceeds the file size limit. Ignored, the write
    // returns an error instead, which the export has to handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto r = export_sales_xlsx(target.string(), rows);
    // _exit leaves at once, so the child never runs the TempDir destructor, which would delete the
    // folder the parent still has to check. Code 0 means that the export failed as expected.
    _exit(!r && r.error().message.starts_with("Excel export failed: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // An exit code has meaning only after a normal exit; a child killed by a signal is caught here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the export did not fail with its text";
  EXPECT_EQ(read_file(target), before);
  // A single entry shows that the failed save left no partial file beside the old one.
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"report.xlsx"});

  // Without the limit the same export replaces the file whole.
  auto r = export_sales_xlsx(target.string(), rows);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 5000);
  // An XLSX file is a ZIP package, and those begin with PK, so the old text has been replaced.
  EXPECT_EQ(read_file(target).substr(0, 2), "PK");
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"report.xlsx"});
}

// ---------------------------------------------------------------- characters XML does not allow

// A text cell may hold what a product CSV brought in. Every part of the
// package must still parse as XML (Python's expat refuses what XML 1.0 does
// not allow), and the cell keeps all of its text, each such character shown
// as U+FFFD.
TEST(ExportText, CharactersXmlDoesNotAllowAreReplacedAndTheRestIsKept) {
  using namespace std::string_literals;
  struct Case {
    std::string written, read;
  };
  // Bytes are written as escapes because the compiler would not take them as text. In the broken
  // sequence C3 announces a second byte, but the bracket is not one, so C3 alone is replaced and
  // the bracket stays. The NUL case needs the s suffix: a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"Tea \xEF\xBF\xBE box", "Tea \uFFFD box"},                  // U+FFFE
      {"Tea \xEF\xBF\xBF box", "Tea \uFFFD box"},                  // U+FFFF
      {"before\0after"s, "before\uFFFDafter"},                     // a NUL cuts nothing
      {"bell\x01 and\x1F", "bell\uFFFD and\uFFFD"},                // C0 controls
      {"bad \xC3( utf-8", "bad \uFFFD( utf-8"},                    // a broken sequence
      {"half \xED\xA0\x80 pair", "half \uFFFD\uFFFD\uFFFD pair"},  // an encoded surrogate: each byte
      {"tab\there, شاي 😀 \uFFFD", "tab\there, شاي 😀 \uFFFD"},      // allowed text stays as it is
  };
  vpos::testing::TempDir dir;
  std::vector<DetailedSaleExportRow> sales(cases.size());
  std::vector<PurchaseExportRow> purchases(cases.size());
  // The same texts go through both exporters: customer_name lands in column D of the sales sheet,
  // product_title in column E of the purchases sheet.
  for (size_t i = 0; i < cases.size(); ++i) {
    sales[i].receipt_no = int64_t(i + 1);
    sales[i].customer_name = cases[i].written;
    purchases[i].purchase_no = int64_t(i + 1);
    purchases[i].product_title = cases[i].written;
  }
  ASSERT_TRUE(export_sales_xlsx((dir / "sales.xlsx").string(), sales));
  ASSERT_TRUE(export_purchases_xlsx((dir / "purchases.xlsx").string(), purchases));

  // Prints {"file": ["text of the column's cells", ...]} after parsing every XML part.
  const std::string script =
      "import json,sys,zipfile,xml.etree.ElementTree as ET\n"
      "NS='{http://schemas.openxmlformats.org/spreadsheetml/2006/main}'\n"
      "out={}\n"
      "for path,col in zip(sys.argv[1::2],sys.argv[2::2]):\n"
      "  z=zipfile.ZipFile(path)\n"
      "  parts={n:ET.fromstring(z.read(n)) for n in z.namelist() if n.endswith('.xml') or n.endswith('.rels')}\n"
      "  sheet=parts['xl/worksheets/sheet1.xml']\n"
      "  out[path]=[''.join(t.text or '' for t in c.iter(NS+'t')) for c in sheet.iter(NS+'c')\n"
      "             if c.get('r')[:len(col)]==col and c.get('r')[len(col):]!='1']\n"
      "json.dump(out,sys.stdout)\n";
  const auto script_file = dir / "read.py";
  {
    // The stream closes at the end of this block, so Python finds the whole script.
    std::ofstream s(script_file);
    s << script;
  }
  const std::string sales_path = (dir / "sales.xlsx").string(), purchases_path = (dir / "purchases.xlsx").string();
  // Arguments come in pairs of path and column letter. The path is also the key of its list in the
  // output.
  FILE* p =
      popen(("python3 '" + script_file.string() + "' '" + sales_path + "' D '" + purchases_path + "' E").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A part that does not parse raises an exception in the script, which ends it with a nonzero
  // status.
  ASSERT_EQ(pclose(p), 0) << "a part of the package is not well-formed XML";
  const json read = json::parse(out);
  for (const std::string& path : {sales_path, purchases_path}) {
    // The sizes must match before the loop below reads by index.
    ASSERT_EQ(read[path].size(), cases.size()) << path;
    // Case i sits in sheet row i + 2: rows count from 1 and the script skips the header.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(read[path][i], cases[i].read) << path << " row " << i + 2;
  }
}
