// The products CSV commands on a real database: preview, import with its undo
// snapshot, undo and export, with files written by Python's csv module and by
// LibreOffice, and an export read back by Python.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>

#include "csv_import/csv_fixture.hpp"
#include "support/other_drive.hpp"

namespace vpos::testing {
namespace {

using Rows = std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>;

// (sku, disposition, error) of every preview row.
Rows dispositions(const ordered_json& preview) {
  // A JSON null in the error field becomes an empty optional, so the result compares directly with
  // a literal list that uses kNone.
  Rows out;
  for (const auto& r : preview["rows"])
    out.emplace_back(r["sku"].get<std::string>(), r["disposition"].get<std::string>(),
                     r["error"].is_null() ? std::nullopt : std::optional(r["error"].get<std::string>()));
  return out;
}

const std::optional<std::string> kNone;

using CsvPreview = CsvFixture;

// TEA-250 is stored beforehand and is therefore the one update. The two files differ in one point:
// the Python file also holds a row that cannot be parsed, so it gives 8 rows and the LibreOffice
// file 7.
TEST_F(CsvPreview, FilesFromPythonAndLibreOffice) {
  add_product("p-tea", "TEA-250");
  auto py = preview(fixture_file("python_products.csv"));
  ASSERT_TRUE(py) << py.error().message;
  EXPECT_EQ(dispositions(*py), (Rows{{"TEA-250", "update", kNone},
                                     {"SUGAR-1", "new", kNone},
                                     {"NOTE-A5", "new", kNone},
                                     {"", "skip", "CSV parse error"},
                                     {"ONLY-SKU", "skip", "Missing sku or title"},
                                     {"LONG-1", "new", kNone},
                                     {"SP-1", "new", kNone},
                                     {"BAD-PRICE", "new", kNone}}));
  // 5 new + 1 update + 2 skipped = 8. BAD-PRICE counts as new here, although the import of the
  // same file skips it, because the preview doesn't parse prices.
  EXPECT_EQ((*py)["new_count"], 5);
  EXPECT_EQ((*py)["update_count"], 1);
  EXPECT_EQ((*py)["skip_count"], 2);
  EXPECT_EQ((*py)["total_count"], 8);
  // Cells as written, trimmed, in the row's field order.
  EXPECT_EQ(
      (*py)["rows"][1].dump(),
      R"({"sku":"SUGAR-1","title":"Sugar, white \"fine\"","barcode":null,"category":"Dry goods","cost_price":"20",)"
      R"("selling_price":"25.5","stock_qty":"1.5","unit":"kg","disposition":"new","error":null})");
  // A line break inside a quoted cell belongs to the title and does not end the record.
  EXPECT_EQ((*py)["rows"][2]["title"], "Notebook\nA5 ruled");
  // A row that cannot be parsed keeps its place with empty cells, so the preview rows stay in step
  // with the records of the file.
  EXPECT_EQ((*py)["rows"][3].dump(),
            R"({"sku":"","title":"","barcode":null,"category":null,"cost_price":"","selling_price":"",)"
            R"("stock_qty":"","unit":"","disposition":"skip","error":"CSV parse error"})");
  EXPECT_EQ((*py)["rows"][6]["title"], "Spaced");

  auto lo = preview(fixture_file("libreoffice_products.csv"));
  ASSERT_TRUE(lo) << lo.error().message;
  EXPECT_EQ(dispositions(*lo), (Rows{{"TEA-250", "update", kNone},
                                     {"SUGAR-1", "new", kNone},
                                     {"NOTE-A5", "new", kNone},
                                     {"ONLY-SKU", "skip", "Missing sku or title"},
                                     {"LONG-1", "new", kNone},
                                     {"SP-1", "new", kNone},
                                     {"BAD-PRICE", "new", kNone}}));
  // Arabic letters and Arabic-Indic digits must come through unchanged; digits in a title are text
  // and are not converted.
  EXPECT_EQ((*lo)["rows"][0]["title"], "شاي العروسة ٢٥٠ جم");
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM products"), 1);  // the preview writes nothing
}

TEST_F(CsvPreview, RowsAndRefusals) {
  // Seeds a product that is already soft-deleted, to show that its SKU does not count as known.
  add_product("p-old", "OLD-1", ", deleted_at", ", '2026-01-02T00:00:00.000Z'");
  auto p = preview(csv("OLD-1,,,Back again,,1,2\nX-1,,,Cheap,,1,abc\n"));
  ASSERT_TRUE(p);
  // A soft-deleted product's SKU is new; the preview does not read the numbers.
  EXPECT_EQ(dispositions(*p), (Rows{{"OLD-1", "new", kNone}, {"X-1", "new", kNone}}));

  const std::string expected =
      "Unexpected CSV header. Expected columns starting with: "
      "sku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,unit";
  // Replaces the first three characters, giving "SKU,barcode,...": the header match is
  // case-sensitive.
  const std::string capital = "SKU" + kHeader.substr(3);
  // All the names are present but title and category have changed places, so the check must go by
  // position and not just by presence.
  const std::string swapped =
      "sku,barcode,scale_prefix,category,title,cost_price,selling_price,tax_rate_bp,stock_qty,"
      "low_stock_threshold,unit\n";
  // With the header switched off, the empty string makes a file of zero bytes, which gets the same
  // message as a wrong header.
  for (const std::string& header : {capital, swapped, std::string()})
    EXPECT_EQ(preview(csv(header, false)).error().message, expected) << header;
  // Cutting the last character removes the newline, so that a twelfth column can follow. Extra
  // columns after the expected ones are accepted.
  EXPECT_TRUE(preview(csv(kHeader.substr(0, kHeader.size() - 1) + ",notes\nA,,,T,,1,2,,,,,note\n", false)));
  EXPECT_EQ(preview(dir / "missing.csv").error().message, "Open CSV: No such file or directory");
  // The byte FF never occurs in UTF-8. In a data row it costs only that row, but in the header it
  // refuses the file, since the columns can't be checked.
  EXPECT_EQ(preview(csv("\xFF" + kHeader, false)).error().message,
            "Read CSV header: the record on line 1 is not valid UTF-8");

  // Being signed in with the wrong role and not being signed in at all give different messages, so
  // both are tried on a file that is otherwise acceptable.
  sign_in("cashier-1", "cashier");
  EXPECT_EQ(preview(csv("")).error().message, "Permission required: manage_inventory");
  // With no session, token() sends "none" instead of a real token.
  grant.session.reset();
  EXPECT_EQ(preview(csv("")).error().message, "Authenticated session required");
  sign_in("emp-1");
  // Takes the file away while the fixture's own handle is still open. The command looks for the
  // path again, so it must notice the absence and not create an empty database there.
  std::filesystem::remove(db_path);
  EXPECT_EQ(preview(csv("")).error().message, "Database not found \xE2\x80\x94 is the app running?");
  EXPECT_FALSE(std::filesystem::exists(db_path));  // never created
}

using CsvImport = CsvFixture;

// Imports both files in turn and compares the resulting tables, so differences in how the two
// programs quote or write cells must not reach the stored rows.
TEST_F(CsvImport, FilesFromPythonAndLibreOfficeGiveTheSameCatalogue) {
  // Leaves out ids and time stamps, which differ between two imports, and joins the category by
  // name for the same reason. ORDER BY sku fixes the indexes used below: LONG-1, NOTE-A5, SP-1,
  // SUGAR-1, TEA-250.
  const char* columns =
      "SELECT sku, barcode, scale_prefix, title, c.name AS category, cost_price, selling_price, tax_rate_bp, "
      "stock_qty_milli, stock_base_qty_milli, base_cost_price, low_stock_threshold, unit, is_scale_item, active "
      "FROM products p LEFT JOIN categories c ON c.id = p.category_id ORDER BY sku";
  auto r = import_ok(fixture_file("python_products.csv"));
  // 8 records: 5 imported, and 3 skipped, namely the unparsable row, ONLY-SKU without a title, and
  // BAD-PRICE, which the preview still called new.
  EXPECT_EQ(r["summary"].dump(), R"({"imported":5,"updated":0,"skipped":3})");
  json from_python = rows_of(db.get(), columns);
  // Prices are stored in hundredths and stock in thousandths, so 100 is a cost of 1.00 and 3000 is
  // a stock of 3. For a product that is no package the base figures equal the plain ones.
  EXPECT_EQ(
      from_python[0],
      json::parse(
          R"({"sku":"LONG-1","barcode":null,"scale_prefix":null,"title":"Long row","category":null,"cost_price":100,)"
          R"("selling_price":200,"tax_rate_bp":0,"stock_qty_milli":3000,"stock_base_qty_milli":3000,)"
          R"("base_cost_price":100,"low_stock_threshold":0,"unit":"piece","is_scale_item":0,"active":1})"));
  EXPECT_EQ(from_python[1]["title"], "Notebook\nA5 ruled");
  EXPECT_EQ(
      from_python[2],
      json::parse(
          R"({"sku":"SP-1","barcode":"6220000000017","scale_prefix":null,"title":"Spaced","category":"Dry goods",)"
          R"("cost_price":110,"selling_price":220,"tax_rate_bp":0,"stock_qty_milli":4000,"stock_base_qty_milli":4000,)"
          R"("base_cost_price":110,"low_stock_threshold":1,"unit":"piece","is_scale_item":0,"active":1})"));
  EXPECT_EQ(from_python[3]["title"], "Sugar, white \"fine\"");
  // 1.5 kg is stored as 1500, with no floating-point value in the table.
  EXPECT_EQ(from_python[3]["stock_qty_milli"], 1500);
  EXPECT_EQ(from_python[4]["title"], "شاي العروسة ٢٥٠ جم");
  EXPECT_EQ(from_python[4]["category"], "مشروبات");
  // The opening stock is set directly: no movement.
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM stock_movements"), 0);

  // The same catalogue saved by LibreOffice, into a fresh database.
  exec_ok(db.get(), "DELETE FROM sync_outbox; DELETE FROM products; DELETE FROM categories;");
  auto lo = import_ok(fixture_file("libreoffice_products.csv"));
  // One skipped row fewer than before, because this file has no unparsable record: 5 + 2 = 7.
  EXPECT_EQ(lo["summary"].dump(), R"({"imported":5,"updated":0,"skipped":2})");
  EXPECT_EQ(rows_of(db.get(), columns), from_python);
}

// Covers what an import leaves for synchronisation: which rows are queued, in what order, and the
// exact text of their payloads.
TEST_F(CsvImport, QueuesEveryWrittenRowWithSortedCompactPayloads) {
  auto r = import_ok(csv("A-1,111,,Apple,Fruit,1,2,0,3,0,piece\nB-1,,,Banana,Fruit,1,2\n"));
  // One notification for the whole import, not one for each row.
  EXPECT_EQ(notified, 1);
  json outbox = rows_of(db.get(), "SELECT entity, record_id, op, payload, enqueued_at FROM sync_outbox ORDER BY id");
  // An ASSERT, because the lines below index into the array. Both products name Fruit, but it is
  // created and queued by the first of them only.
  ASSERT_EQ(outbox.size(), 3u);  // the category once, both products
  // The category is queued ahead of the products that refer to it.
  EXPECT_EQ(outbox[0]["entity"], "category");
  EXPECT_EQ(outbox[1]["entity"], "product");
  EXPECT_EQ(outbox[1]["record_id"], id_of("A-1"));
  for (const auto& row : outbox) {
    auto payload = json::parse(row["payload"].get<std::string>());
    // The json type keeps object members sorted by key, so parsing and dumping again gives the
    // sorted, compact form. The texts are equal only if the payload was written that way.
    EXPECT_EQ(payload.dump(), row["payload"].get<std::string>()) << "compact, members in byte order";
    EXPECT_EQ(payload["id"], row["record_id"]);
  }
  auto apple = json::parse(outbox[1]["payload"].get<std::string>());
  // Pins the number of members: a field added to or dropped from the payload must be a deliberate
  // change here as well.
  EXPECT_EQ(apple.size(), 23u);
  EXPECT_EQ(apple["stock_qty_milli"], 3000);
  EXPECT_EQ(apple["barcode"], "111");
  // The import's own time stamps: +00:00, as many fraction digits as needed.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  // regex_match must cover the whole text, so a stamp ending in Z or with two fraction digits
  // fails.
  EXPECT_TRUE(std::regex_match(apple["created_at"].get<std::string>(), stamp)) << apple["created_at"];
  EXPECT_TRUE(std::regex_match(text_of(db.get(), "SELECT created_at FROM csv_import_snapshots"), stamp));
  // The tracker ran before the commit.
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM negative_stock_dirty"), 0);
  // Both products were created and none overwritten, so no SKU is reported as affected.
  EXPECT_EQ(r["affected_skus"], ordered_json::array());
}

// Runs one-line files against the same database one after another. The order matters: the second
// case meets P as the first has left it, and the checks after the loop look at the state after all
// of them.
TEST_F(CsvImport, RowCases) {
  // P has a primary barcode and stock; K is the base of a box of 6.
  add_product("p-p", "P-1", ", barcode, stock_qty_milli, stock_base_qty_milli", ", '622', 5000, 5000");
  add_product("p-k", "K-1", ", unit", ", 'piece'");
  add_product("p-box", "BOX-1", ", package_child_product_id, package_child_qty_milli", ", 'p-k', 6000");
  // Soft-deleted, but the row still holds its SKU and its barcode; two cases below run into one
  // each.
  add_product("p-gone", "GONE-1", ", barcode, deleted_at", ", 'G-BAR', '2026-01-02T00:00:00.000Z'");
  exec_ok(db.get(), std::string("INSERT INTO categories (id, name, created_at, updated_at, deleted_at) VALUES "
                                "('c-old', 'Old shelf', '") +
                        kT0 + "', '" + kT0 + "', '" + kT0 + "')");
  // The outcome text is also the key under which the summary counts it.
  const struct {
    const char* name;
    std::string line;
    const char* outcome;  // imported, updated or skipped
  } cases[] = {
      {"new SKU, barcode of P: overwrites P", "NEW-9,622,,P renamed,,2,3,0,9,0,piece", "updated"},
      {"stock of a known product is ignored", "P-1,622,,P again,,2,3,0,9,0,piece", "updated"},
      {"fractional piece stock stays", "HALF-1,,,Half,,1,2,0,1.5,0,piece", "imported"},
      {"bad selling price", "X-1,,,X,,1,abc", "skipped"},
      {"negative price reaches the money guard", "X-2,,,X,,-1,2", "skipped"},
      {"bad unit", "X-3,,,X,,1,2,0,0,0,box", "skipped"},
      {"tax above 100%", "X-4,,,X,,1,2,10001", "skipped"},
      {"negative tax", "X-5,,,X,,1,2,-1", "skipped"},
      {"tax of 100% is allowed", "X-6,,,X,,1,2,10000", "imported"},
      {"negative threshold", "X-7,,,X,,1,2,0,0,-1", "skipped"},
      {"negative opening stock", "X-8,,,X,,1,2,0,-2", "skipped"},
      {"a weighed unit on a packaging family member", "K-1,,,K,,1,2,0,0,0,kg", "skipped"},
      {"the box too", "BOX-1,,,Box,,1,2,0,0,0,liter", "skipped"},
      {"a SKU a deleted product still holds", "GONE-1,,,Gone,,1,2", "skipped"},
      {"a barcode a deleted product still holds", "X-9,G-BAR,,X,,1,2", "skipped"},
      {"a category only a deleted one has", "X-10,,,X,Old shelf,1,2", "skipped"},
      {"missing title", "X-11,,,,,1,2", "skipped"},
  };
  for (const auto& c : cases) {
    // Takes all columns of all products, so a skipped line that changed even a time stamp would
    // show.
    auto before = rows_of(db.get(), "SELECT * FROM products ORDER BY id");
    auto r = import_ok(csv(c.line + "\n"));
    const auto& s = r["summary"];
    EXPECT_EQ(s[c.outcome], 1) << c.name << ": " << s.dump();
    // The three counts must add up to 1, so a line can't be counted under two outcomes.
    EXPECT_EQ(s["imported"].get<int>() + s["updated"].get<int>() + s["skipped"].get<int>(), 1) << c.name;
    if (std::string(c.outcome) == "skipped") {
      EXPECT_EQ(rows_of(db.get(), "SELECT * FROM products ORDER BY id"), before) << c.name;
    }
  }
  json p = product("p-p");
  // The line with SKU NEW-9 found P by its barcode 622. The match decides which product is
  // written, and the SKU in the file does not replace the stored one.
  EXPECT_EQ(p["sku"], "P-1");  // P keeps its SKU
  EXPECT_EQ(p["title"], "P again");
  // Both lines for P gave a stock of 9. The stock column sets the opening stock of new products
  // only, so P stays at 5 pieces, stored as 5000.
  EXPECT_EQ(p["stock_qty_milli"], 5000);
  // 1.5 pieces is kept as 1500 and not rounded to a whole piece.
  EXPECT_EQ(count(db.get(), "SELECT stock_qty_milli FROM products WHERE sku = 'HALF-1'"), 1500);
  // The refused change to kg left the unit of the packaging base alone.
  EXPECT_EQ(text_of(db.get(), "SELECT unit FROM products WHERE id = 'p-k'"), "piece");
}

// Uses repeated SKUs in one file to show which state a snapshot holds when a product is written
// more than once.
TEST_F(CsvImport, SnapshotsKeepTheStateBeforeTheFirstOverwrite) {
  add_product("p-a", "A-1");
  // An existing product overwritten twice, a new SKU created then overwritten.
  auto r = import_ok(csv("A-1,,,First,,1,2\nN-1,,,Made,,3,4\nA-1,,,Second,,5,6\nN-1,,,Remade,,7,8\n"));
  // Lines are counted, not products: N-1 is created once, then A-1 twice and N-1 once are
  // overwritten, which makes 1 + 3.
  EXPECT_EQ(r["summary"].dump(), R"({"imported":1,"updated":3,"skipped":0})");
  const std::string n = id_of("N-1");
  // Parsed as ordered_json so that dump() below gives the members in their stored order.
  ordered_json snapshot =
      ordered_json::parse(text_of(db.get(), "SELECT snapshot_json FROM csv_import_snapshots WHERE id = '" +
                                                r["snapshot_id"].get<std::string>() + "'"));
  // A-1 was overwritten twice but has one entry; a second overwrite must not replace the state
  // saved at the first.
  ASSERT_EQ(snapshot.size(), 2u);
  // Ordered by product id ("p-a" sorts after the UUID v7 of N-1).
  EXPECT_EQ(snapshot[0]["id"], n);
  // N-1 did not exist before the import, so its saved state is the one it was created with. An
  // undo would bring back "Made" and not remove the product.
  EXPECT_EQ(snapshot[0]["title"], "Made");
  EXPECT_EQ(snapshot[1]["title"], "Title p-a");
  // Compares the text and not the values, so the names, the order and the explicit nulls of the
  // snapshot are all fixed by this test.
  EXPECT_EQ(
      snapshot[1].dump(),
      std::string(R"({"id":"p-a","sku":"A-1","barcode":null,"scale_prefix":null,"title":"Title p-a",)"
                  R"("category_id":null,"cost_price":100,"selling_price":150,"tax_rate_bp":0,"stock_qty_milli":0,)"
                  R"("stock_base_qty_milli":0,"base_cost_price":0,"low_stock_threshold":0,"unit":"piece",)"
                  R"("is_scale_item":0,"package_child_product_id":null,"package_child_qty_milli":null,"active":1,)"
                  R"("created_at":")") +
          kT0 + R"(","updated_at":")" + kT0 + R"(","is_synced":0,"deleted_at":null})");
  // The SKUs follow the order of the snapshot, by product id, and not the order of the file, where
  // A-1 comes first.
  EXPECT_EQ(r["affected_skus"], (ordered_json{"N-1", "A-1"}));

  // Nothing overwritten: an empty snapshot is still stored.
  auto fresh = import_ok(csv("Z-1,,,Zed,,1,2\n"));
  EXPECT_EQ(text_of(db.get(), "SELECT snapshot_json FROM csv_import_snapshots WHERE id = '" +
                                  fresh["snapshot_id"].get<std::string>() + "'"),
            "[]");
  EXPECT_EQ(fresh["affected_skus"], ordered_json::array());
  // The plain import stores none and answers the summary alone.
  auto plain = import_products_csv(csv("Z-2,,,Zed,,1,2\n").string(), token(), grant, lock, env);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dump(), R"({"imported":1,"updated":0,"skipped":0})");
  // Two from the imports with undo, one of them empty; the plain import added none.
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM csv_import_snapshots"), 2);
}

// The permission is checked again while rows are being written. When a check fails, the rows
// already written must go as well.
TEST_F(CsvImport, ASessionThatEndsMidwayRollsEverythingBack) {
  add_product("p-a", "A-1");
  auto before = rows_of(db.get(), "SELECT * FROM products ORDER BY id");
  std::string lines;
  // Twenty new products that share a new category, then an overwrite of A-1, so there are created
  // rows, queued rows and a changed row that could be left behind.
  for (int i = 0; i < 20; ++i) lines += "S-" + std::to_string(i) + ",,,T,Shelf,1,2\n";
  lines += "A-1,,,Changed,,1,2\n";
  auto path = csv(lines);
  int checks = 0;
  // Lets 20 calls pass and fails from the 21st on. The checks below hold whichever row that call
  // falls on.
  auto ends_at_row_10 = [&]() -> Result<> {
    if (++checks > 20) return fail("Authenticated session required");
    return {};
  };
  // Calls the function beneath the command, on the fixture's own connection, because it takes the
  // check as an argument and can be made to fail at a chosen moment.
  auto r = import_products_csv_file(db.get(), path, ends_at_row_10, true);
  ASSERT_FALSE(r);
  // The text of the failed check comes back as it is, without a prefix.
  EXPECT_EQ(r.error().message, "Authenticated session required");
  EXPECT_EQ(rows_of(db.get(), "SELECT * FROM products ORDER BY id"), before);
  // add_product writes by plain SQL and queues nothing, so zero is the count before the import as
  // well as after the rollback.
  for (const char* table : {"categories", "sync_outbox", "csv_import_snapshots", "lan_sync_events"})
    EXPECT_EQ(count(db.get(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;

  // Through the command: signing out refuses it before anything is read.
  grant.session.reset();
  // The file is the same readable one as before, so the refusals come from the session and the
  // role alone.
  EXPECT_EQ(import(path).error().message, "Authenticated session required");
  sign_in("cashier-1", "cashier");
  EXPECT_EQ(import(path).error().message, "Permission required: manage_inventory");
  // Neither the rolled-back import nor the refused ones announced a change.
  EXPECT_EQ(notified, 0);
}

// A quote left open swallows every line after it: the file is refused as a
// whole, naming the line, by the preview and the import, which writes nothing.
// A record that is only unreadable (not UTF-8) is still one skipped row.
TEST_F(CsvImport, AFileThatBreaksOffIsRefusedAsAWhole) {
  add_product("p-a", "A-1");
  auto before = rows_of(db.get(), "SELECT * FROM products ORDER BY id");
  // The quote before Two is never closed, so the rest of the file, N-3 included, would become part
  // of that title.
  auto path = csv("N-1,,,One,,1,2\nA-1,,,Changed,,1,2\nN-2,,,\"Two, open,,1,2\nN-3,,,Three,,1,2\n");
  const std::string broken = "Read CSV: the quoted field of the record on line 4 has no closing quote";
  EXPECT_EQ(preview(path).error().message, broken);
  EXPECT_EQ(import(path).error().message, broken);
  // N-1 and A-1 stand before the break and are well formed, yet neither is applied.
  EXPECT_EQ(rows_of(db.get(), "SELECT * FROM products ORDER BY id"), before);
  for (const char* table : {"categories", "sync_outbox", "csv_import_snapshots"})
    EXPECT_EQ(count(db.get(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(notified, 0);

  // The bad byte spoils the title of N-2, but the record still ends at its own line end, so
  // reading can go on with N-3. N-1 counts as imported and not updated, which also shows that the
  // refused file left nothing.
  auto r = import_ok(csv("N-1,,,One,,1,2\nN-2,,,\xFF,,1,2\nN-3,,,Three,,1,2\n"));
  EXPECT_EQ(r["summary"].dump(), R"({"imported":2,"updated":0,"skipped":1})");
}

// A disk that fills during the import makes the engine end the whole
// transaction itself: the import fails naming the full disk (not a
// savepoint it no longer has), keeps nothing, and runs whole once there is
// room again. The rows are many and long enough that the import's page cache
// must spill to the log midway, where the disk runs out.
TEST(CsvImportDiskFull, AFullDiskFailsTheImportNamingTheCause) {
  // 64 MiB. The test does without CsvFixture because the database itself has to be on the small
  // drive.
  SmallDrive drive(64ull << 20);
  // Where such a drive can't be made, the test is skipped with the reason and does not fail.
  if (drive.path().empty()) GTEST_SKIP() << "could not " << drive.refusal();
  const auto db_path = drive.path() / "pos.db";
  auto opened = sqlite_open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened);
  SqliteDb db = std::move(*opened);
  exec_ok(db.get(), "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
  ASSERT_TRUE(run_migrations(db.get()));
  // The CSV files go to an ordinary temporary directory, so they take no room on the small drive.
  TempDir files;
  auto csv = files / "big.csv";
  {
    // The inner block closes the stream, and so writes out its buffer, before the import opens the
    // file.
    std::ofstream out(csv, std::ios::binary);
    out << kHeader;
    std::string title;
    // A title has 150 words of mostly 8 bytes, about 1200 bytes, so 25000 rows carry some 30
    // million bytes of titles alone.
    for (int i = 0; i < 25000; ++i) {
      title.clear();
      for (int w = 0; w < 150; ++w) title += "w" + std::to_string((i * 131 + w * 7919) % 1000003) + " ";
      out << "N-" << i << ",,," << title << ",,1,2\n";
    }
  }
  // Leave less room than the import's pages need.
  {
    std::ofstream filler(drive.path() / "filler", std::ios::binary);
    // 40 blocks of 1 MiB leave less than 24 MiB of the drive, about 25 million bytes, which is
    // below what the titles need.
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 40; ++i) filler << block;
  }
  auto allowed = []() -> Result<> { return {}; };
  auto full = import_products_csv_file(db.get(), csv, allowed, true);
  ASSERT_FALSE(full);
  // This is SQLite's own text for a full disk; the import may put words around it but must not
  // lose it.
  EXPECT_NE(full.error().message.find("database or disk is full"), std::string::npos) << full.error().message;
  EXPECT_EQ(full.error().message.find("savepoint"), std::string::npos) << full.error().message;
  // SQLite reports autocommit as on only while no transaction is open, so this shows that the
  // connection can be used again.
  EXPECT_TRUE(sqlite3_get_autocommit(db.get())) << "no transaction is left open";
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM products"), 0);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM csv_import_snapshots"), 0);

  // Frees the 40 MiB. The same connection is then used for the second import, without being opened
  // again.
  std::filesystem::remove(drive.path() / "filler");
  auto small = files / "small.csv";
  {
    std::ofstream out(small, std::ios::binary);
    out << kHeader << "S-1,,,Tea,,1,2\nS-2,,,Rice,,1,2\n";
  }
  auto roomy = import_products_csv_file(db.get(), small, allowed, true);
  ASSERT_TRUE(roomy) << roomy.error().message;
  EXPECT_EQ(roomy->summary.imported, 2);
}

using CsvUndo = CsvFixture;

// Follows one product through import, a later edit and undo, next to a product that the import
// created and the undo must leave.
TEST_F(CsvUndo, RestoresWhatTheImportOverwrote) {
  add_product("p-a", "A-1", ", barcode, stock_qty_milli, stock_base_qty_milli", ", '111', 4000, 4000");
  const json before = product("p-a");
  // Gives A-1 a new value in each column that an import may change. The stock of 99 is ignored, as
  // the product already exists.
  auto r = import_ok(csv("A-1,222,20,New title,New shelf,7,9,1400,99,5,kg\nB-1,,,Created,,1,2\n"));
  const std::string id = r["snapshot_id"];
  // A later change to a restored field is replaced too.
  exec_ok(db.get(), "UPDATE products SET title = 'Edited by hand' WHERE id = 'p-a'");

  auto restored = undo(id);
  ASSERT_TRUE(restored) << restored.error().message;
  // Counts restored products only: A-1 was overwritten, B-1 was created and is not in the
  // snapshot.
  EXPECT_EQ(*restored, 1);
  // One for the import and one for the undo.
  EXPECT_EQ(notified, 2);
  json after = product("p-a");
  // updated_at is left out of the list because the undo is a change of its own and gets a new
  // time, as checked below.
  for (const char* field : {"sku", "barcode", "scale_prefix", "title", "category_id", "cost_price", "selling_price",
                            "tax_rate_bp", "stock_qty_milli", "low_stock_threshold", "unit", "is_scale_item", "active"})
    EXPECT_EQ(after[field], before[field]) << field;
  EXPECT_NE(after["updated_at"], before["updated_at"]);
  // The created product and category stay; the snapshot is gone, once.
  EXPECT_NE(id_of("B-1"), "<null>");
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM categories WHERE name = 'New shelf'"), 1);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM csv_import_snapshots"), 0);
  // A successful undo deletes its snapshot, so a second call with the same id is an error and does
  // not restore again.
  EXPECT_EQ(undo(id).error().message, "Snapshot not found: " + id);
  // The restored product was queued again.
  auto payload = json::parse(text_of(db.get(), "SELECT payload FROM sync_outbox WHERE record_id = 'p-a'"));
  EXPECT_EQ(payload["barcode"], "111");

  // An import that only created products restores none.
  auto created = import_ok(csv("C-1,,,One,,1,2\nC-2,,,Two,,1,2\nC-3,,,Three,,1,2\n"));
  // An empty snapshot is a success with a count of 0, not an error.
  EXPECT_EQ(undo(created["snapshot_id"]), 0);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM products WHERE sku LIKE 'C-%'"), 3);
}

// Stock changes cost a product again from its base cost, so an imported cost
// must be the base cost too, or the next adjustment would put the old one back.
TEST_F(CsvUndo, AnImportedCostIsTheBaseCostAndTheUndoRestoresBoth) {
  // Both products start with a cost and a base cost of 100; the box holds 6 pieces, written as
  // 6000.
  add_product("p-piece", "PIECE", ", base_cost_price", ", 100");
  add_product("p-box", "BOX", ", base_cost_price, package_child_product_id, package_child_qty_milli",
              ", 100, 'p-piece', 6000");
  using Costs = std::pair<int64_t, int64_t>;  // cost_price, base_cost_price
  auto costs = [&](const std::string& id) {
    json p = product(id);
    return Costs{p["cost_price"].get<int64_t>(), p["base_cost_price"].get<int64_t>()};
  };
  // For PIECE, 1.25 becomes 125 in both columns. For BOX, 7 becomes 700 in cost_price only, and
  // base_cost_price stays at 100.
  auto r = import_ok(csv("PIECE,,,Piece,,1.25,2\nBOX,,,Box,,7,9\n"));
  EXPECT_EQ(costs("p-piece"), Costs(125, 125));
  // A package's base cost is that of the unit it is made of.
  EXPECT_EQ(costs("p-box"), Costs(700, 100));
  auto restored = undo(r["snapshot_id"]);
  ASSERT_TRUE(restored) << restored.error().message;
  // The undo has to bring back both columns. With cost_price alone, PIECE would end at 100 and
  // 125.
  EXPECT_EQ(costs("p-piece"), Costs(100, 100));
  EXPECT_EQ(costs("p-box"), Costs(100, 100));
}

// An undo finds a product by id but also requires the SKU of the snapshot, and it restores either
// all the products or none.
TEST_F(CsvUndo, ARenamedProductStopsTheUndoAndKeepsTheSnapshot) {
  add_product("p-a", "A-1");
  add_product("p-b", "B-1");
  auto r = import_ok(csv("B-1,,,B new,,1,2\nA-1,,,A new,,1,2\n"));
  // The row p-a still exists, only under another SKU, so a lookup by id alone would not notice.
  exec_ok(db.get(), "UPDATE products SET sku = 'A-2' WHERE id = 'p-a'");
  auto u = undo(r["snapshot_id"]);
  ASSERT_FALSE(u);
  // Names the SKU kept in the snapshot, not the present A-2.
  EXPECT_EQ(u.error().message, "Product was removed or replaced since import: A-1");
  // Nothing restored, not even the product listed before it.
  EXPECT_EQ(product("p-b")["title"], "B new");
  // The refused undo keeps its snapshot, so it can be tried again.
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM csv_import_snapshots"), 1);
  // Now deleted as well as renamed; both conditions lead to the same message.
  exec_ok(db.get(), "UPDATE products SET deleted_at = '2026-02-01T00:00:00Z' WHERE id = 'p-a'");
  EXPECT_EQ(undo(r["snapshot_id"]).error().message, "Product was removed or replaced since import: A-1");
}

// Writes snapshots by hand to test how strictly the undo reads the stored text, which an import
// would not let it vary.
TEST_F(CsvUndo, SnapshotText) {
  add_product("p-a", "A-1");
  // A lambda that returns nothing, as ASSERT_TRUE needs. The created_at of 'x' shows that the undo
  // does not depend on that time.
  auto store = [&](const std::string& id, const std::string& text) {
    auto st = Stmt::prepare(db.get(),
                            "INSERT INTO csv_import_snapshots (id, snapshot_json, created_at) VALUES (?1, ?2, 'x')");
    st->bind(1, id).bind(2, text);
    ASSERT_TRUE(st->run());
  };
  // Left without its closing brace and without deleted_at; the uses below add the brace.
  const std::string full =
      R"({"id":"p-a","sku":"A-1","barcode":null,"scale_prefix":null,"title":"Restored","category_id":null,)"
      R"("cost_price":1,"selling_price":2,"tax_rate_bp":0,"stock_qty_milli":0,"stock_base_qty_milli":0,)"
      R"("base_cost_price":0,"low_stock_threshold":0,"unit":"piece","is_scale_item":0,)"
      R"("package_child_product_id":null,"package_child_qty_milli":null,"active":1,"created_at":"x","updated_at":"x",)"
      R"("is_synced":0)";
  store("no-deleted-at", "[" + full + "}]");  // a nullable field may be missing
  EXPECT_EQ(undo("no-deleted-at"), 1);
  EXPECT_EQ(product("p-a")["title"], "Restored");

  std::string no_sku = full;
  // 12 is the length of "sku":"A-1", with its quotes and the comma, so the remaining text is still
  // valid JSON.
  no_sku.replace(no_sku.find(R"("sku":"A-1",)"), 12, "");
  store("no-sku", "[" + no_sku + "}]");
  // The message gives the position in the array, from 0, and the field. Unlike deleted_at above,
  // sku can't be null and so can't be missing.
  EXPECT_EQ(undo("no-sku").error().message, "Deserialize snapshot: snapshot 0: the field sku must be text");
  store("not-json", "[{");
  // Only the prefix is compared, because what follows describes a syntax error in the parser's
  // words.
  EXPECT_TRUE(undo("not-json").error().message.starts_with("Deserialize snapshot: "));
  // The first snapshot was used up by its undo; the two unreadable ones are still stored.
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM csv_import_snapshots"), 2);
}

using CsvExport = CsvFixture;

// The export as Python's csv module reads it.
json read_with_python(const std::filesystem::path& file) {
  // utf-8-sig removes the byte-order mark, which would otherwise become part of the first cell,
  // and the empty newline argument keeps line breaks inside quoted cells. The script uses double
  // quotes only, since the shell gets it in single quotes.
  std::string cmd =
      "python3 -c 'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
      "newline=\"\", encoding=\"utf-8-sig\")))))' '" +
      file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A zero status means that Python opened, decoded and read the file to its end.
  EXPECT_EQ(::pclose(p), 0);
  return json::parse(out);
}

// Checks the export three ways: byte by byte, through a CSV reader that is not part of the
// program, and by importing it again.
TEST_F(CsvExport, PythonReadsTheRowsBackAndAReimportChangesOnlyUpdatedAt) {
  exec_ok(db.get(),
          std::string("INSERT INTO categories (id, name, created_at, updated_at) VALUES ('c-1', 'Dairy, fresh', '") +
              kT0 + "', '" + kT0 + "')");
  // Fills the optional columns; 1250 must be written as 1.25 kg.
  add_product("p-1", "MILK-1",
              ", category_id, barcode, scale_prefix, is_scale_item, unit, stock_qty_milli, tax_rate_bp",
              ", 'c-1', '6221', '20', 1, 'kg', 1250, 1400");
  // active is 0: a product that is switched off is still exported.
  add_product("p-2", "PEN-1", ", stock_qty_milli, active, low_stock_threshold", ", 7000, 0, 3");
  // A stock below zero, to be written as -0.25.
  add_product("p-3", "LINE-1", ", stock_qty_milli", ", -250");
  add_product("p-4", "GONE-1", ", deleted_at", ", '2026-01-02T00:00:00Z'");
  // A product that is no package costs its own base cost, as the system keeps it.
  exec_ok(db.get(),
          "UPDATE products SET cost_price = 5, base_cost_price = 5, selling_price = 1250;"
          "UPDATE products SET title = 'Milk \"full\", 1L' WHERE id = 'p-1';"
          "UPDATE products SET title = 'Pen' WHERE id = 'p-2';"
          "UPDATE products SET title = 'Two\nlines =SUM(A1)' WHERE id = 'p-3';");

  auto out = dir / "products.csv";
  auto n = export_to(out);
  ASSERT_TRUE(n) << n.error().message;
  // Three of the four products: GONE-1 is soft-deleted and left out.
  EXPECT_EQ(*n, 3);
  const std::string text = read_file(out);
  // UTF-8 with its byte-order mark, so that a spreadsheet shows Arabic.
  EXPECT_EQ(text, "\xEF\xBB\xBF" + kHeader +
                      "MILK-1,6221,20,\"Milk \"\"full\"\", 1L\",\"Dairy, fresh\",0.05,12.50,1400,1.25,0,kg\n"
                      "PEN-1,,,Pen,,0.05,12.50,0,7,3,piece\n"
                      "LINE-1,,,\"Two\nlines =SUM(A1)\",,0.05,12.50,0,-0.25,0,piece\n");
  // The header and three records. LINE-1 spans two lines of the file but is one row.
  json back = read_with_python(out);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0][0], "sku");
  EXPECT_EQ(back[1][3], "Milk \"full\", 1L");
  // The formula sign stands on the second line of the title. The text itself begins with a letter,
  // so it gets no apostrophe.
  EXPECT_EQ(back[3][3], "Two\nlines =SUM(A1)");

  // Re-importing the unchanged export updates every product and changes
  // nothing but the time it was updated.
  const char* all = "SELECT * FROM products ORDER BY id";
  json before = rows_of(db.get(), all);
  auto r = import_ok(out);
  // LINE-1 is updated although its stock cell says -0.25. A negative stock refuses only a new
  // product; for a known one the cell is ignored.
  EXPECT_EQ(r["summary"].dump(), R"({"imported":0,"updated":3,"skipped":0})");
  json after = rows_of(db.get(), all);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // p-4 is deleted and not in the file, so no new time is expected of it.
    if (after[i]["deleted_at"].is_null()) {
      EXPECT_NE(after[i]["updated_at"], before[i]["updated_at"]);
    }
    // With the time removed on both sides, the comparison after the loop covers the remaining
    // columns, ids and stock included.
    after[i].erase("updated_at");
    before[i].erase("updated_at");
  }
  EXPECT_EQ(after, before);
}

// A text a spreadsheet would evaluate (a formula, a link that starts a
// program) is written behind an apostrophe, and the import takes it back:
// the export imports again as exactly the same texts.
TEST_F(CsvExport, FormulaTextsAreGuardedAndImportBackUnchanged) {
  exec_ok(db.get(),
          std::string("INSERT INTO categories (id, name, created_at, updated_at) VALUES ('c-1', '@Dairy', '") + kT0 +
              "', '" + kT0 + "')");
  // The stored SKU and title, then the same two as they must stand in the exported cells.
  struct Case {
    std::string sku, title, written_sku, written_title;
  };
  const std::vector<Case> cases = {
      {"F-1", "=1+1", "F-1", "'=1+1"},
      {"F-2", "+cmd|' /C calc'!A0", "F-2", "'+cmd|' /C calc'!A0"},
      {"F-3", "@SUM(1+1)", "F-3", "'@SUM(1+1)"},
      {"F-4", "-2+3", "F-4", "'-2+3"},
      {"F-5", " =1", "F-5", "' =1"},  // white space before the sign
      {"F-6", "'=x", "F-6", "''=x"},  // a text that begins with an apostrophe itself
      {"F-7", "-5", "F-7", "-5"},     // a plain number is no formula
      {"F-8", "it's = fine", "F-8", "it's = fine"},
      {"=SKU", "Tea", "'=SKU", "Tea"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "p-" + std::to_string(i);
    add_product(id, cases[i].sku);
    // The title is bound and not pasted into the SQL, because some of the titles contain single
    // quotes.
    auto st =
        Stmt::prepare(db.get(), "UPDATE products SET title = ?1, category_id = 'c-1', barcode = ?2 WHERE id = ?3");
    ASSERT_TRUE(st);
    // Only the first product gets a barcode, to show that this column is guarded too; the others
    // keep NULL.
    st->bind_all(cases[i].title, i == 0 ? std::optional<std::string>("=HYPERLINK(\"x\")") : std::nullopt, id);
    ASSERT_TRUE(st->run());
  }
  auto out = dir / "products.csv";
  ASSERT_TRUE(export_to(out));
  json back = read_with_python(out);
  ASSERT_EQ(back.size(), cases.size() + 1);
  // Keyed by the SKU as written, with its apostrophe where there is one, so the checks don't
  // depend on the order of the export.
  std::map<std::string, json> by_sku;
  for (size_t r = 1; r < back.size(); ++r) by_sku[back[r][0].get<std::string>()] = back[r];
  for (const Case& c : cases) {
    ASSERT_TRUE(by_sku.contains(c.written_sku)) << c.written_sku;
    const json& row = by_sku[c.written_sku];
    EXPECT_EQ(row[3], c.written_title) << c.title;
    // All the products share one category, so its guarded name must appear in each row.
    EXPECT_EQ(row[4], "'@Dairy") << c.title;
  }
  EXPECT_EQ(by_sku["F-1"][1], "'=HYPERLINK(\"x\")");

  // The preview and the import read the texts back as they were stored.
  auto shown = preview(out);
  ASSERT_TRUE(shown) << shown.error().message;
  // The last product is found only if '=SKU is read back as =SKU before the lookup; otherwise it
  // would be shown as new.
  for (const auto& row : (*shown)["rows"]) EXPECT_EQ(row["disposition"], "update") << row.dump();
  const char* all = "SELECT id, sku, barcode, title, category_id FROM products ORDER BY id";
  json before = rows_of(db.get(), all);
  EXPECT_EQ(import_ok(out)["summary"].dump(), R"({"imported":0,"updated":9,"skipped":0})");
  // Exactly one apostrophe is taken off: ''=x comes back as '=x, the stored title of F-6.
  // updated_at is not selected, as the import changes it.
  EXPECT_EQ(rows_of(db.get(), all), before);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM categories"), 1) << "no guarded copy of the category";
}

// Covers the two ends of an export: one with nothing to write, which succeeds, and one that is
// stopped and must leave the target as it was.
TEST_F(CsvExport, AnEmptyCatalogueAndAFailureMidway) {
  auto out = dir / "products.csv";
  EXPECT_EQ(export_to(out), 0);
  // Without products the file still has its byte-order mark and header, so it can be imported
  // again.
  EXPECT_EQ(read_file(out), "\xEF\xBB\xBF" + kHeader);

  for (int i = 0; i < 5; ++i) add_product("p-" + std::to_string(i), "S-" + std::to_string(i));
  // Stands in for an export made earlier under the same name.
  write_file(out, "an earlier export\n");
  int checks = 0;
  // Three calls pass and the fourth fails, while there are five products to write.
  auto ends_at_row_3 = [&]() -> Result<> {
    if (++checks > 3) return fail("Authenticated session required");
    return {};
  };
  // Called beneath the command, as in the import test, to be able to pass a check that fails on
  // the way.
  auto r = export_products_csv_file(db.get(), out, ends_at_row_3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Authenticated session required");
  // The earlier file is whole and no temporary sibling is left.
  EXPECT_EQ(read_file(out), "an earlier export\n");
  // Leaves out the database and its companions, whose names contain pos.db, such as pos.db-wal.
  // The one file that remains is products.csv.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    files += e.path().extension() != ".db" && e.path().filename().string().find("pos.db") == std::string::npos;
  EXPECT_EQ(files, 1u);
  // A missing directory is not created. Only the prefix is compared, since the rest is the reason
  // for the failure.
  EXPECT_TRUE(export_to(dir / "no-such-dir" / "x.csv").error().message.starts_with("Create CSV: "));
}

}  // namespace
}  // namespace vpos::testing
