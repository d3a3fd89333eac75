// The sale writer on statements kept with a long-lived connection, as a
// server calls it: sale after sale on one cache, with other connections
// writing in between.
#include <gtest/gtest.h>

#include "common/stmt_cache.hpp"
#include "sales/writer_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

using KeptStatements = ShopFixture;

// Statements of the connection that are still running (stopped on a row).
int busy_statements(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
    if (sqlite3_stmt_busy(s)) ++n;
  return n;
}

}  // namespace

TEST_F(KeptStatements, SaleAfterSaleSeesOtherWritersAndHoldsNoReadOpen) {
  sqlite3* db = raw();
  add_product(db, "p1", 3000);
  add_customer(db, "c1", 0, 100000, 0);
  set_setting(db, "allow_negative_stock", "0");
  auto other = open_test_db(path);
  SaleSession session{[] { return Result<std::string>(std::string("emp-1")); }};
  StatementCache kept(db);

  auto sell = [&](const CommitSaleInput& in) {
    EXPECT_TRUE(sqlite_exec(db, "BEGIN IMMEDIATE"));
    auto r = commit_sale_transaction(kept, in, session);
    // Whatever the outcome, nothing kept may still be reading.
    EXPECT_EQ(busy_statements(db), 0);
    EXPECT_TRUE(sqlite_exec(db, r ? "COMMIT" : "ROLLBACK"));
    return r;
  };
  auto credit_sale = [](int64_t qty_milli) {
    auto in = make_cart({make_line(qty_milli, 500, 0, 0, "p1")}, {pay("credit", qty_milli / 2)});
    in.customer_id = "c1";
    return in;
  };

  auto first = sell(credit_sale(1000));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->receipt_no, 1);

  // Another connection moves the counter, takes stock away and charges the
  // customer: the next sale on the kept statements must see all of it.
  exec_ok(other.get(),
          "UPDATE settings SET value = '41' WHERE key = 'receipt_no';"
          "UPDATE products SET stock_qty_milli = 1500, stock_base_qty_milli = 1500 WHERE id = 'p1';"
          "UPDATE customers SET balance = balance + 7 WHERE id = 'c1';"
          "INSERT INTO customer_ledger (id, customer_id, delta, kind, created_at) "
          "VALUES ('led-x', 'c1', 7, 'adjustment', '" +
              std::string(kStamp) + "')");

  auto refused = sell(credit_sale(1000));  // 1500 - 1000 (first sale) leaves 500
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "There is not enough stock");

  auto in = credit_sale(500);
  auto second = sell(in);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->receipt_no, 42);
  EXPECT_EQ(count(db, "SELECT balance FROM customers WHERE id = 'c1'"), 500 + 7 + 250);

  // The same attempt again is answered from what was recorded, though the
  // stock is now gone.
  auto replay = sell(in);
  ASSERT_TRUE(replay) << replay.error().message;
  EXPECT_EQ(replay->receipt_no, 42);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sales"), 2);
}

TEST_F(KeptStatements, CacheMayOutliveItsConnection) {
  add_product(raw(), "p1", 3000);
  SaleSession session{[] { return Result<std::string>(std::string("emp-1")); }};
  {
    auto conn = open_test_db(path);
    auto kept = std::make_unique<StatementCache>(conn.get());
    ASSERT_TRUE(sqlite_exec(conn.get(), "BEGIN IMMEDIATE"));
    auto r = commit_sale_transaction(*kept, make_cart({make_line(1000, 500, 0, 0, "p1")}, {pay("cash", 500)}), session);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(sqlite_exec(conn.get(), "COMMIT"));
    conn.reset();  // closed first: SQLite keeps it until the cache lets go
    kept.reset();
  }
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM sales"), 1);
}
