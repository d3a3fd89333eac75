// The file checks before any reader runs, the CSV reader, and the document
// as the command returns it.
#include <sys/stat.h>
#include <unistd.h>

#include "invoice_fixture.hpp"

namespace vpos::testing {
namespace {

// This is also the answer for a directory and a named pipe, as the cases below pin, so it covers
// whatever is not a regular file within the limit.
constexpr const char* kTooLarge = "Invoice file must be no larger than 20 MB";
constexpr const char* kUnsupported = "Unsupported invoice file type";

TEST(InvoiceFile, RefusalsBeforeAnyReaderRuns) {
  TempDir dir;
  const std::string csv = "a,b\n1,2\n";
  fs::create_directory(dir / "folder.csv");
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);  // would block a reader that opened it
  // Readable CSV content under names that are no supported type: refused
  // by the name alone.
  for (const char* name : {"invoice.xlsm", "invoice.xlsb", "invoice", ".csv", "invoice.txt", "invoice.csv.bak"})
    write_file(dir / name, csv);
  // Exactly the limit is accepted (and then read); one byte more is not.
  for (auto [name, size] :
       {std::pair{"at-limit.xlsx", kInvoiceMaxFileBytes}, {"over.xlsx", kInvoiceMaxFileBytes + 1}}) {
    // resize_file needs an existing file, so an empty one is written first. The extension to the
    // limit then reads as zero bytes.
    write_file(dir / name, "");
    fs::resize_file(dir / name, size);  // sparse
  }

  struct Case {
    std::string path;
    std::string expected;  // exact text, or a prefix ending in ": "
  };
  // The at-limit file holds only zeros, which is no workbook. It therefore passes the size check
  // and fails in the workbook reader, and that reader's message is the proof that the limit itself
  // is accepted. Only its prefix is pinned.
  const std::vector<Case> cases = {
      {(dir / "missing.csv").string(), "Open invoice: No such file or directory"},
      {"relative/invoice.csv", "Open invoice: The file path must be absolute"},
      {(dir / "folder.csv").string(), kTooLarge},
      {(dir / "pipe.csv").string(), kTooLarge},
      {(dir / "over.xlsx").string(), kTooLarge},
      {(dir / "at-limit.xlsx").string(), "Read invoice workbook: "},
      {(dir / "invoice.xlsm").string(), kUnsupported},
      {(dir / "invoice.xlsb").string(), kUnsupported},
      {(dir / "invoice").string(), kUnsupported},
      {(dir / ".csv").string(), kUnsupported},
      {(dir / "invoice.txt").string(), kUnsupported},
      {(dir / "invoice.csv.bak").string(), kUnsupported},
  };
  for (const Case& c : cases) {
    // The empty second argument names no protected directory, so the other checks alone decide
    // each case.
    auto r = read_invoice_file(c.path, {});
    ASSERT_FALSE(r) << c.path;
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(r.error().message.starts_with(c.expected)) << c.path << ": " << r.error().message;
    else EXPECT_EQ(r.error().message, c.expected) << c.path;
  }
}

TEST(InvoiceFile, ExtensionLetterCaseAndLinks) {
  TempDir dir;
  write_file(dir / "a.CSV", "x,y\n");
  // The link's own extension is lower case and its target's is upper case. Both names must be
  // taken as CSV and give the same rows.
  fs::create_symlink(dir / "a.CSV", dir / "link.csv");
  for (const char* name : {"a.CSV", "link.csv"}) {
    auto r = read(dir / name);
    ASSERT_TRUE(r) << name << ": " << failure(r);
    EXPECT_EQ(r->format, "csv");
    EXPECT_EQ(r->rows, (Rows{{"x", "y"}}));
  }
}

TEST(InvoiceFile, NothingInsideTheDataDirectory) {
  TempDir dir;
  fs::create_directory(dir / "data");
  write_file(dir / "data/pos.csv", "secret\n");
  // The link's name lies outside the data directory and only its target lies inside, so comparing
  // the path as given would let it through. Both names end in .csv and the content is readable,
  // which leaves the location as the one reason to refuse.
  fs::create_symlink(dir / "data/pos.csv", dir / "innocent.csv");
  for (const char* name : {"data/pos.csv", "innocent.csv"}) {
    auto r = read(dir / name, dir / "data");
    // failure() gives "<no failure>" for a successful read, so a file wrongly let through shows up
    // as a mismatch and error() is not called on a success.
    EXPECT_EQ(failure(r), "Open invoice: The file path lies inside the application's data directory") << name;
  }
}

TEST(InvoiceCsv, RecordsAsWritten) {
  auto r = read(fixture("invoice.csv"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->format, "csv");
  // A CSV fills rows and leaves text empty, the reverse of what the PDF tests expect.
  EXPECT_EQ(r->text, "");
  // The header is a row like any other; fields keep their blanks; records
  // have 4, 4, 3, 5 and 1 fields.
  EXPECT_EQ(r->rows, (Rows{{"Item", "Barcode", "Qty", "Cost"},
                           {"شاي العروسة ٢٥٠ جم", "6221031490019", "10", "12.50"},
                           {"Sugar, white \"fine\"", "  6220000000017 ", "1.5"},
                           {"Notebook\nA5", "", "3", "5", "extra"},
                           {"Total"}}));
}

TEST(InvoiceCsv, RowLimitAndUnreadableRecords) {
  TempDir dir;
  // Records are numbered from 0, so the last of 500 is "item 499".
  auto lines = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "item " + std::to_string(i) + ",1\n";
    return s;
  };
  write_file(dir / "500.csv", lines(500));
  write_file(dir / "501.csv", lines(501));
  write_file(dir / "empty.csv", "");
  write_file(dir / "quote.csv", "a,b\n\"open,never closed\n");
  write_file(dir / "latin1.csv", "ok\n\xE9t\xE9,1\n");
  write_file(dir / "ragged.csv", "a,b,c\n1,2,3,4,5\nz\n");
  // 20 MB of commas were 20 million cells: 3.8 GB and two minutes.
  write_file(dir / "commas.csv", std::string(kInvoiceMaxFileBytes - 1, ','));
  // 500 rows of 16,384 empty cells each: a workbook's cell budget holds.
  std::string wide;
  // 16,383 commas separate 16,384 fields, which is exactly the limit for one record, and 500 rows
  // are allowed too. The file is about 8.2 MB, so only the cell budget can refuse it: 8,192,000
  // cells pass 64 MiB only if an empty cell is charged more than 8 bytes.
  for (int i = 0; i < 500; ++i) wide += std::string(16'383, ',') + "\n";
  write_file(dir / "wide.csv", wide);

  auto r500 = read(dir / "500.csv");
  ASSERT_TRUE(r500) << failure(r500);
  ASSERT_EQ(r500->rows.size(), 500u);
  EXPECT_EQ(r500->rows.back(), (std::vector<std::string>{"item 499", "1"}));
  EXPECT_EQ(failure(read(dir / "501.csv")), "Invoice has more than 500 rows");

  auto empty = read(dir / "empty.csv");
  ASSERT_TRUE(empty) << failure(empty);
  // An empty file is a document without rows, not a failure. Comparing the dumped text pins the
  // order of the keys as well.
  EXPECT_EQ(invoice_document_json(*empty).dump(), R"({"format":"csv","rows":[],"text":""})");

  EXPECT_EQ(failure(read(dir / "quote.csv")),
            "Read invoice CSV row: the quoted field of the record on line 2 has no closing quote");
  EXPECT_EQ(failure(read(dir / "latin1.csv")), "Read invoice CSV row: the record on line 2 is not valid UTF-8");
  EXPECT_EQ(failure(read(dir / "commas.csv")), "Read invoice CSV row: the record on line 1 has more than 16384 fields");
  EXPECT_EQ(failure(read(dir / "wide.csv")), "Read invoice CSV row: the cells take more than 64 MiB");

  auto ragged = read(dir / "ragged.csv");
  ASSERT_TRUE(ragged) << failure(ragged);
  // This stops the test before the indexing below could run past the end. The rows keep their own
  // widths and are not padded to the widest.
  ASSERT_EQ(ragged->rows.size(), 3u);
  EXPECT_EQ(ragged->rows[0].size(), 3u);
  EXPECT_EQ(ragged->rows[1].size(), 5u);
  EXPECT_EQ(ragged->rows[2].size(), 1u);
}

TEST(InvoicePreview, DocumentKeysInOrderAndFailuresUnchanged) {
  TempDir dir;
  // The last hex escape ends at "x" because that is no hex digit. A letter from a to f in its
  // place would be read as part of the escape.
  write_file(dir / "one.csv", "\xEF\xBB\xBFx\n");  // a spreadsheet's byte-order mark is no text
  auto ok = preview_invoice_file((dir / "one.csv").string(), {});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->dump(), R"({"format":"csv","rows":[["x"]],"text":""})");
  // one.txt was not written, and its type is unsupported as well. The expected text shows that the
  // failure to open is reported ahead of the type.
  auto bad = preview_invoice_file((dir / "one.txt").string(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Open invoice: No such file or directory");
}

}  // namespace
}  // namespace vpos::testing
