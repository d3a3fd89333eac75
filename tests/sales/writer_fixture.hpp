// A real migrated shop database with one open shift, a cashier and a few
// products, and the state objects the sale command needs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/sqlite.hpp"
#include "migrations/migrations.hpp"
#include "pos_auth/grant.hpp"
#include "sales/cart_fixture.hpp"
#include "sales/sale_writer.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

// Has the form of the writer's own stamps, UTC with milliseconds, so seeded and written rows sort
// together as text.
inline constexpr const char* kStamp = "2026-01-01T00:00:00.000Z";

// ASSERT_TRUE leaves only this helper. The calling test is marked failed but runs on, so later
// failures may follow from the first one.
inline void exec_ok(sqlite3* db, const std::string& sql) {
  auto r = sqlite_exec(db, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// Creates the file when it is missing and waits up to 5 seconds on another connection's lock.
// foreign_keys belongs to the connection, not the file, so it has to be set on each open.
inline SqliteDb open_test_db(const std::filesystem::path& path) {
  auto db = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << db.error().message;
  sqlite3_busy_timeout(db->get(), 5000);
  (void)sqlite_exec(db->get(), "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
  return std::move(*db);
}

// Creates the schema and the rows every sale needs. Employee "emp-1" is an
// admin (every permission); "cashier-1" is a plain cashier.
inline void seed_shop(sqlite3* db) {
  auto m = run_migrations(db);
  ASSERT_TRUE(m) << m.error().message;
  std::string ts = kStamp;
  // The open shift sits on terminal 'legacy', the one sales carry while no terminal id is set; a
  // register with another id cannot sell on it.
  exec_ok(
      db,
      "INSERT INTO employees (id, full_name, pin_hash, role, active, created_at, updated_at) VALUES "
      "('emp-1', 'Admin', 'x', 'admin', 1, '" +
          ts + "', '" + ts +
          "'),"
          "('cashier-1', 'Cashier', 'x', 'cashier', 1, '" +
          ts + "', '" + ts +
          "');"
          "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, terminal_id) "
          "VALUES ('shift-1', 'emp-1', '" +
          ts + "', 0, 'open', '" + ts + "', '" + ts + "', 'legacy');");
}

// Quantities are thousandths: 3000 is three units. A child makes the product a package, with
// child_qty saying how much of the child one package holds. Ids are pasted into the SQL, so they
// must not contain a single quote.
inline void add_product(sqlite3* db, const std::string& id, int64_t stock_milli, const char* child = nullptr,
                        int64_t child_qty = 0, bool active = true) {
  std::string ts = kStamp;
  std::string sql =
      "INSERT INTO products (id, sku, title, selling_price, cost_price, stock_qty_milli, stock_base_qty_milli, "
      "active, package_child_product_id, package_child_qty_milli, created_at, updated_at) VALUES ('" +
      id + "', 'sku-" + id + "', 'Product " + id + "', 500, 250, " + std::to_string(stock_milli) + ", " +
      std::to_string(stock_milli) + ", " + (active ? "1" : "0") + ", " +
      (child ? "'" + std::string(child) + "'" : "NULL") + ", " + (child ? std::to_string(child_qty) : "NULL") + ", '" +
      ts + "', '" + ts + "')";
  exec_ok(db, sql);
}

// Balance and ledger are given apart so that a test can make them disagree. A ledger_sum of 0
// writes no ledger row.
inline void add_customer(sqlite3* db, const std::string& id, int64_t balance, int64_t limit, int64_t ledger_sum) {
  std::string ts = kStamp;
  exec_ok(db, "INSERT INTO customers (id, name, credit_limit, balance, created_at, updated_at) VALUES ('" + id +
                  "', 'Customer " + id + "', " + std::to_string(limit) + ", " + std::to_string(balance) + ", '" + ts +
                  "', '" + ts + "')");
  if (ledger_sum != 0)
    exec_ok(db, "INSERT INTO customer_ledger (id, customer_id, delta, kind, created_at) VALUES ('led-" + id + "', '" +
                    id + "', " + std::to_string(ledger_sum) + ", 'adjustment', '" + ts + "')");
}

// No value deletes the row, which tests an absent setting as opposed to an empty one.
inline void set_setting(sqlite3* db, const std::string& key, const std::optional<std::string>& value) {
  if (!value) {
    exec_ok(db, "DELETE FROM settings WHERE key = '" + key + "'");
    return;
  }
  auto st = Stmt::prepare(db,
                          "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  ASSERT_TRUE(st);
  st->bind(1, key).bind(2, *value);
  ASSERT_TRUE(st->run());
}

// Reads any single integer, not just counts. A query that fails, or that yields no value, gives
// -1; only the failure is reported.
inline int64_t count(sqlite3* db, const std::string& sql) {
  auto v = sqlite_query_int(db, sql);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  return v && *v ? **v : -1;
}

// Gives nullopt both for a failed query and for a missing value; only the first marks the test as
// failed.
inline std::optional<std::string> text(sqlite3* db, const std::string& sql) {
  auto v = sqlite_query_text(db, sql);
  EXPECT_TRUE(v) << sql;
  return v ? *v : std::nullopt;
}

// The desktop command against a database in a temporary directory, with a
// signed-in session for the given employee.
struct ShopFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir / "pos.db";
  SqliteDb db;
  // Has to stand before lock and connection, which are both initialised from it.
  std::shared_ptr<DbLock> shared_lock = std::make_shared<DbLock>();
  DbLock& lock = *shared_lock;
  SaleConnection connection{shared_lock};
  DataAccessGrant grant;
  int notified = 0;
  SaleCommandEnv env;

  // The callbacks read the fixture when they are called, and a test may replace them before it
  // commits.
  void SetUp() override {
    db = open_test_db(path);
    seed_shop(db.get());
    sign_in("emp-1");
    env.business_database_path = [this]() -> Result<std::filesystem::path> { return path; };
    env.notify_lan_sync = [this] { ++notified; };
  }

  // Changes the session only; the employee's row, with its role and permissions, stays as it is.
  void sign_in(const std::string& employee, const std::string& role = "admin") {
    grant.session = SessionIdentity{employee, role, "token-" + employee};
  }

  // Writes through the kept connection, while raw() is a separate one, so what a test reads back
  // there has been committed.
  Result<CommitSaleResult> commit(const CommitSaleInput& in) {
    std::optional<std::string> token = grant.session ? std::optional(grant.session->session_token) : std::nullopt;
    return commit_sale(in, token, connection, grant, env);
  }

  sqlite3* raw() { return db.get(); }
};

}  // namespace vpos::testing
