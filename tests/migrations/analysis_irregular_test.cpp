// analysis_irregular_sales holds the sales the merchandise analysis must read
// line by line, kept by triggers as sales, lines and payments are written.
// These tests hold it to a definition written apart from the schema's (each
// sale grouped with its live lines and payments, as the analysis once checked
// them at every load) over random shop histories: sales written row by row in
// any order, cart discounts, figures spoiled by hand or left from before the
// money guards, lines and payments edited, moved, deleted and restored, sales
// removed with their rows; and over a database that had sales when it was
// migrated.
#include <gtest/gtest.h>

#include <random>

#include "migrations/db_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

const char* const kSafe = " BETWEEN -9007199254740991 AND 9007199254740991";

std::string safe(const std::string& column) {
  return "(typeof(" + column + ") = 'integer' AND " + column + kSafe + ")";
}

// Every sale not regular: a figure that is not a safe integer, a cart
// discount, no live line, a line with an unusable quantity, cost or text,
// lines that do not add up to the header, live payments that do not add up
// to the total, more than 1,000 lines or payments (the most whose sum always
// fits in 64 bits).
std::vector<std::string> reference_rows(sqlite3* db) {
  const std::string line_ok = safe("i.line_total") + " AND " + safe("i.line_discount") + " AND " +
                              safe("i.tax_amount") +
                              " AND typeof(i.qty_milli) = 'integer' AND i.qty_milli BETWEEN -2147483647 AND 2147483647"
                              " AND i.qty_milli <> 0"
                              " AND (i.unit_cost IS NULL OR (typeof(i.unit_cost) = 'integer'"
                              " AND i.unit_cost BETWEEN 0 AND 2147483647))"
                              " AND typeof(i.product_id) IN ('text', 'null')"
                              " AND typeof(i.title_snapshot) IN ('text', 'null')";
  return rows_of(db,
                 "SELECT s.id FROM sales s LEFT JOIN sale_items i ON i.sale_id = s.id AND i.deleted_at IS NULL "
                 "GROUP BY s.id HAVING NOT (" +
                     safe("s.receipt_no") + " AND " + safe("s.subtotal") + " AND " + safe("s.discount_total") +
                     " AND " + safe("s.tax_total") + " AND " + safe("s.total") +
                     " AND s.subtotal + s.tax_total = s.total AND COUNT(i.id) BETWEEN 1 AND 1000"
                     " AND MIN(CASE WHEN " +
                     line_ok +
                     " THEN 1 ELSE 0 END) = 1"
                     " AND SUM(i.line_total) = s.subtotal AND SUM(i.tax_amount) = s.tax_total"
                     " AND s.subtotal - s.discount_total + SUM(i.line_discount) + s.tax_total = s.total"
                     " AND (SELECT COUNT(*) <= 1000 AND COALESCE(MIN(" +
                     safe("p.amount") +
                     "), 1)"
                     " AND COALESCE(SUM(p.amount), 0) = s.total"
                     " FROM sale_payments p WHERE p.sale_id = s.id AND p.deleted_at IS NULL)) ORDER BY s.id");
}

std::vector<std::string> kept_rows(sqlite3* db) {
  return rows_of(db, "SELECT sale_id FROM analysis_irregular_sales ORDER BY sale_id");
}

struct Shop {
  int receipts = 0;
  int ids = 0;
};

std::string next_id(Shop& shop, const char* prefix) { return prefix + std::to_string(++shop.ids); }

// One sale as the till writes it, with 1 to 4 lines (a line discount on some,
// tax on some, a return's quantities negative) and payments that add up to
// the total, its rows written in one of the orders a writer or a copy may
// use. cart_discount > 0 leaves total below subtotal + tax.
void add_sale(sqlite3* db, std::mt19937& rng, Shop& shop, int64_t cart_discount) {
  auto pick = [&](int n) { return int64_t(rng() % unsigned(n)); };
  const std::string id = next_id(shop, "s");
  const bool is_return = pick(6) == 0;
  struct Line {
    std::string id;
    int64_t qty, total, discount, tax;
  };
  std::vector<Line> lines;
  int64_t subtotal = 0, tax = 0, discounts = 0;
  for (int64_t l = 0, n = 1 + pick(4); l < n; ++l) {
    const int64_t qty = (1 + pick(3000)) * (is_return ? -1 : 1);
    const int64_t discount = pick(4) == 0 ? 10 : 0;
    const int64_t total = (is_return ? -1 : 1) * (100 + pick(5000));
    const int64_t line_tax = pick(2) ? total / 7 : 0;
    lines.push_back({id + "-" + std::to_string(l), qty, total, discount, line_tax});
    subtotal += total;
    tax += line_tax;
    discounts += discount;
  }
  const int64_t total = subtotal + tax - cart_discount;
  const int64_t discount_total = discounts + cart_discount;
  auto header = [&] {
    exec_ok(db,
            "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, discount_total, tax_total, "
            "total, status, created_at, updated_at) VALUES ('" +
                id + "', " + std::to_string(++shop.receipts) + ", 's1', 'e1', " + std::to_string(subtotal) + ", " +
                std::to_string(discount_total) + ", " + std::to_string(tax) + ", " + std::to_string(total) + ", '" +
                (is_return ? "refunded" : "completed") + "', 't', 't')");
  };
  auto items = [&] {
    for (const Line& l : lines)
      exec_ok(db,
              "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, unit_cost, "
              "line_discount, tax_amount, line_total, created_at, updated_at) VALUES ('" +
                  l.id + "', '" + id + "', " + (pick(8) == 0 ? "NULL" : "'p1'") + ", 'Rice', " + std::to_string(l.qty) +
                  ", 0, " + std::to_string(pick(900)) + ", " + std::to_string(l.discount) + ", " +
                  std::to_string(l.tax) + ", " + std::to_string(l.total) + ", 't', 't')");
  };
  auto payments = [&] {
    // One payment, or the total split over two.
    const int64_t first = pick(2) ? total : total / 2;
    exec_ok(db, "INSERT INTO sale_payments (id, sale_id, method, amount, created_at, updated_at) VALUES ('" + id +
                    "-p0', '" + id + "', 'cash', " + std::to_string(first) + ", 't', 't')");
    if (first != total)
      exec_ok(db, "INSERT INTO sale_payments (id, sale_id, method, amount, created_at, updated_at) VALUES ('" + id +
                      "-p1', '" + id + "', 'card', " + std::to_string(total - first) + ", 't', 't')");
  };
  switch (pick(3)) {
    case 0: header(), items(), payments(); break;
    case 1: header(), payments(), items(); break;
    default:
      // A copy written without foreign keys may bring the rows before their sale.
      exec_ok(db, "PRAGMA foreign_keys = OFF");
      items(), payments(), header();
      exec_ok(db, "PRAGMA foreign_keys = ON");
  }
}

// One random step of a shop's history, as the operations, a copy from
// another register or a repair by hand write it.
std::string random_step(sqlite3* db, std::mt19937& rng, Shop& shop) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto some = [&](const char* table) { return "'" + random_row_id(db, rng, table) + "'"; };
  switch (pick(20)) {
    case 0:
    case 1: add_sale(db, rng, shop, 0); return "sale";
    case 2: add_sale(db, rng, shop, 1 + pick(40)); return "sale with a cart discount";
    case 3:
      exec_ok(db, "UPDATE sale_items SET line_total = line_total + 1 WHERE id = " + some("sale_items"));
      return "line total changed";
    case 4:
      exec_ok(db, "UPDATE sale_items SET tax_amount = tax_amount - 1 WHERE id = " + some("sale_items"));
      return "line tax changed";
    case 5:
      exec_ok(db, "UPDATE sale_items SET line_discount = line_discount + 5 WHERE id = " + some("sale_items"));
      return "line discount changed";
    case 6:
      exec_ok(db, "UPDATE sale_items SET qty_milli = " + std::string(pick(2) ? "0" : "3000000000") +
                      " WHERE id = " + some("sale_items"));
      return "line quantity no longer usable";
    case 7:
      exec_ok(db, "UPDATE sale_items SET deleted_at = CASE WHEN deleted_at IS NULL THEN 't' END WHERE id = " +
                      some("sale_items"));
      return "line deleted or restored";
    case 8:
      exec_ok(db, "UPDATE sale_items SET sale_id = (SELECT sale_id FROM sale_items WHERE id = " + some("sale_items") +
                      ") WHERE id = " + some("sale_items"));
      return "line moved to another sale";
    case 9: exec_ok(db, "DELETE FROM sale_items WHERE id = " + some("sale_items")); return "line removed";
    case 10:
      exec_ok(db, "UPDATE sale_payments SET amount = amount - 1 WHERE id = " + some("sale_payments"));
      return "payment changed";
    case 11:
      exec_ok(db,
              "UPDATE sale_payments SET deleted_at = CASE WHEN deleted_at IS NULL THEN 't' END "
              "WHERE id = " +
                  some("sale_payments"));
      return "payment deleted or restored";
    case 12:
      exec_ok(db, "UPDATE sale_payments SET sale_id = (SELECT sale_id FROM sale_payments WHERE id = " +
                      some("sale_payments") + ") WHERE id = " + some("sale_payments"));
      return "payment moved to another sale";
    case 13: exec_ok(db, "DELETE FROM sale_payments WHERE id = " + some("sale_payments")); return "payment removed";
    case 14:
      exec_ok(db, "UPDATE sales SET subtotal = subtotal + 1, total = total + 1 WHERE id = " + some("sales"));
      return "header changed";
    case 15:
      exec_ok(db,
              "UPDATE sales SET total = total - 3, discount_total = discount_total + 3 WHERE id = " + some("sales"));
      return "cart discount given afterwards";
    case 16: {
      // Writes the check does not read leave the kept rows as they are.
      exec_ok(db, "UPDATE sales SET status = 'voided', is_synced = 1, deleted_at = 't' WHERE id = " + some("sales"));
      exec_ok(db, "UPDATE sale_items SET is_synced = 1, unit_price = unit_price + 1 WHERE id = " + some("sale_items"));
      return "columns the check does not read";
    }
    case 17: {
      // Figures from before the money guards: not integers, text, out of
      // range, a negative cost, a product id that is not text.
      const char* changes[] = {"line_total = 12.5",
                               "line_total = '100'",
                               "tax_amount = 9007199254740992",
                               "line_discount = -9007199254740992",
                               "unit_cost = -1",
                               "unit_cost = 2147483648",
                               "title_snapshot = x'00'",
                               "product_id = 12"};
      const char* change = changes[pick(8)];
      exec_ok(db, "PRAGMA foreign_keys = OFF; UPDATE sale_items SET " + std::string(change) +
                      " WHERE id = " + some("sale_items") + "; PRAGMA foreign_keys = ON");
      return std::string("old line figure ") + change;
    }
    case 18: {
      const char* columns[] = {"receipt_no", "subtotal", "discount_total", "tax_total", "total"};
      const std::string column = columns[pick(5)];
      exec_ok(db, "UPDATE sales SET " + column + " = " + column + " + 0.25 WHERE id = " + some("sales"));
      return "old header figure in " + column;
    }
    default: {
      // The cascade deletes the lines and payments after the sale row is gone.
      const std::string sale = some("sales");
      exec_ok(db, "DELETE FROM receipt_print_jobs WHERE sale_id = " + sale + "; DELETE FROM sales WHERE id = " + sale);
      return "sale removed with its rows";
    }
  }
}

// The money guards refuse what older versions and copies may have written;
// the histories write such rows too, so the guards go.
void drop_money_guards(sqlite3* db) {
  for (const std::string& name :
       rows_of(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'financial_money_sale%'"))
    exec_ok(db, "DROP TRIGGER " + name);
}

}  // namespace

TEST(AnalysisIrregularSales, MatchesTheirDefinitionOverRandomShopHistories) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MigratedDb m;
    sqlite3* db = m.get();
    insert_basic_parents(db);
    drop_money_guards(db);
    std::mt19937 rng(seed);
    Shop shop;
    for (int s = 0; s < 40; ++s) add_sale(db, rng, shop, s % 5 == 0 ? 1 + s : 0);
    ASSERT_EQ(kept_rows(db), reference_rows(db));
    // The cart discounts alone; every sale written whole is otherwise regular.
    EXPECT_EQ(kept_rows(db).size(), 8u);
    for (int step = 0; step < 120; ++step) {
      std::string what = random_step(db, rng, shop);
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      ASSERT_EQ(kept_rows(db), reference_rows(db));
    }
  }
}

// The check runs inside every write to a sale: figures whose sum overflows
// 64 bits must not stop the write (a copy from another register, a repair);
// such a sale, and one of more lines than any sum may hold, is read line by
// line instead.
TEST(AnalysisIrregularSales, FiguresWhoseSumsOverflowNeverStopAWrite) {
  MigratedDb m;
  sqlite3* db = m.get();
  insert_basic_parents(db);
  drop_money_guards(db);
  auto sale = [&](const std::string& id, int receipt, int64_t subtotal) {
    exec_ok(db,
            "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, created_at, updated_at) "
            "VALUES ('" +
                id + "', " + std::to_string(receipt) + ", 's1', 'e1', " + std::to_string(subtotal) + ", " +
                std::to_string(subtotal) + ", 't', 't')");
  };
  auto lines = [&](const std::string& sale_id, int count, const std::string& total) {
    exec_ok(db, "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + std::to_string(count) +
                    ") INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, "
                    "line_total, created_at, updated_at) SELECT '" +
                    sale_id + "-' || k, '" + sale_id + "', 'p1', 'Rice', 1000, 0, " + total + ", 't', 't' FROM n");
  };
  auto payments = [&](const std::string& sale_id, int count, const std::string& amount) {
    exec_ok(db, "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + std::to_string(count) +
                    ") INSERT INTO sale_payments (id, sale_id, method, amount, created_at, updated_at) SELECT '" +
                    sale_id + "-p' || k, '" + sale_id + "', 'cash', " + amount + ", 't', 't' FROM n");
  };
  // Lines and payments far past the safe range, whose sums overflow.
  sale("huge", 1, 0);
  lines("huge", 3, "4611686018427387904");
  payments("huge", 3, "4611686018427387904");
  // A thousand and one safe lines at the top of the range: their sum would overflow too.
  sale("many", 2, 0);
  lines("many", 1001, "9007199254740991");
  payments("many", 1001, "9007199254740991");
  // As many small lines, reconciled: regular in all but its size.
  sale("long", 3, 1001);
  lines("long", 1001, "1");
  payments("long", 1, "1001");
  // The same sale of a thousand lines is summed.
  sale("full", 4, 1000);
  lines("full", 1000, "1");
  payments("full", 1, "1000");
  EXPECT_EQ(kept_rows(db), (std::vector<std::string>{"huge", "long", "many"}));
  exec_ok(db, "UPDATE sale_items SET line_total = 2 WHERE id = 'long-1'; DELETE FROM sale_items WHERE id = 'many-1'");
  EXPECT_EQ(kept_rows(db), (std::vector<std::string>{"huge", "long", "many"}));
  exec_ok(db, "DELETE FROM sale_items WHERE id = 'long-2'");
  EXPECT_EQ(kept_rows(db), (std::vector<std::string>{"huge", "many"}));
}

TEST(AnalysisIrregularSales, AShopWithSalesBeforeTheMigrationStartsWithThem) {
  int64_t version = 0;
  for (const auto& migration : schema_migrations())
    if (migration.description == "keep the sales the analysis must read line by line") version = migration.version;
  ASSERT_GT(version, 0);
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    SqliteDb db = open_test_db(dir / "pos.db");
    ASSERT_TRUE(run_migrations(db.get(), first_migrations(size_t(version - 1))));
    insert_basic_parents(db.get());
    drop_money_guards(db.get());
    std::mt19937 rng(seed);
    Shop shop;
    for (int s = 0; s < 40; ++s) add_sale(db.get(), rng, shop, s % 4 == 0 ? 5 : 0);
    for (int step = 0; step < 40; ++step) random_step(db.get(), rng, shop);
    auto before = reference_rows(db.get());
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(run_migrations(db.get()));
    EXPECT_EQ(kept_rows(db.get()), before);
    for (int step = 0; step < 20; ++step) random_step(db.get(), rng, shop);
    EXPECT_EQ(kept_rows(db.get()), reference_rows(db.get()));
  }
}
