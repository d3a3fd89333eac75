// A migrated shop database in a temporary directory with a signed-in
// administrator, the lock and the environment of the products CSV commands,
// and small readers for the assertions.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "csv_import/csv_import.hpp"
#include "db_crypto/connect.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

using ordered_json = nlohmann::ordered_json;

// ASSERT_TRUE returns from this helper only, so a failed statement fails the test but the caller's
// next line still runs.
inline void exec_ok(sqlite3* db, const std::string& sql) {
  auto r = sqlite_exec(db, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// The first test is for a failed query, the second for a missing value. Both give -1, which no
// COUNT(*) can return, so the caller's comparison fails too.
inline int64_t count(sqlite3* db, const std::string& sql) {
  auto v = sqlite_query_int(db, sql);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  return v && *v ? **v : -1;
}

// A query without a value gives "<null>", which tests can compare with to see that a row is
// absent.
inline std::string text_of(sqlite3* db, const std::string& sql) {
  auto v = sqlite_query_text(db, sql);
  EXPECT_TRUE(v) << sql;
  return v && *v ? **v : std::string("<null>");
}

// Rows of a query as JSON objects, every column by name.
inline json rows_of(sqlite3* db, const std::string& sql) {
  json out = json::array();
  auto st = Stmt::prepare(db, sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  while (auto row = st->step()) {
    // The loop condition tests for an error; the inner value says whether there is a further row.
    if (!*row) break;
    json o = json::object();
    for (int i = 0; i < st->column_count(); ++i) {
      const char* name = sqlite3_column_name(st->raw(), i);
      // Integers stay JSON numbers, so tests can compare them with plain ints.
      switch (sqlite3_column_type(st->raw(), i)) {
        case SQLITE_NULL: o[name] = nullptr; break;
        case SQLITE_INTEGER: o[name] = st->int64(i); break;
        default: o[name] = st->text(i);
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps line ends and the byte-order mark as they are on disk.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Built from the source directory, so the tests don't depend on the working directory.
inline std::filesystem::path fixture_file(const std::string& name) {
  return std::filesystem::path(VORTHANE_SOURCE_DIR) / "tests/csv_import/fixtures" / name;
}

// Test lines count their commas by this order: in "A-1,,,First,,1,2" the title is column 4, the
// cost 6 and the selling price 7. Trailing columns may be left out.
inline const std::string kHeader =
    "sku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,unit\n";
// Ends in Z while the import's stamps end in +00:00, so a rewritten time never equals this one.
inline const char* kT0 = "2026-01-01T00:00:00.000Z";

// db_path is built from dir and must stay declared after it. Destruction runs in reverse, so db
// closes before dir goes.
struct CsvFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path db_path = dir / "pos.db";
  SqliteDb db;
  DbLock lock;
  DataAccessGrant grant;
  int notified = 0;
  CsvCommandEnv env;
  int files = 0;

  void SetUp() override {
    auto opened = sqlite_open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    // Waits up to 5 seconds for a lock that another connection holds.
    sqlite3_busy_timeout(db.get(), 5000);
    // SQLite sets foreign_keys per connection, whereas WAL mode stays with the file.
    exec_ok(db.get(), "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
    auto m = run_migrations(db.get());
    ASSERT_TRUE(m) << m.error().message;
    exec_ok(db.get(),
            std::string("INSERT INTO employees (id, full_name, pin_hash, role, active, created_at, updated_at) VALUES "
                        "('emp-1', 'Admin', 'x', 'admin', 1, '") +
                kT0 + "', '" + kT0 +
                "'),"
                "('cashier-1', 'Cashier', 'x', 'cashier', 1, '" +
                kT0 + "', '" + kT0 + "')");
    sign_in("emp-1");
    // The commands find the database by this path; they are not given the test's handle.
    env.business_database_path = [this]() -> Result<std::filesystem::path> { return db_path; };
    env.notify_lan_sync = [this] { ++notified; };
  }

  // Writes the grant directly: the role comes from the argument, not from the employees row, and
  // no PIN is checked.
  void sign_in(const std::string& employee, const std::string& role = "admin") {
    grant.session = SessionIdentity{employee, role, "token-" + employee};
  }
  std::string token() const { return grant.session ? grant.session->session_token : "none"; }

  // A CSV file with the header and these lines.
  std::filesystem::path csv(const std::string& lines, bool header = true) {
    // The counter gives in-1.csv, in-2.csv and so on, so files of one test don't overwrite each
    // other.
    auto p = dir / ("in-" + std::to_string(++files) + ".csv");
    write_file(p, (header ? kHeader : std::string()) + lines);
    return p;
  }

  Result<ordered_json> import(const std::filesystem::path& p) {
    return import_products_csv_with_undo(p.string(), token(), grant, lock, env);
  }
  ordered_json import_ok(const std::filesystem::path& p) {
    auto r = import(p);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : ordered_json();
  }
  Result<int64_t> undo(const std::string& id) { return undo_products_csv_import(id, token(), grant, lock, env); }
  Result<ordered_json> preview(const std::filesystem::path& p) {
    return preview_products_csv(p.string(), token(), grant, env);
  }
  Result<int64_t> export_to(const std::filesystem::path& p) {
    return export_products_csv(p.string(), token(), grant, env);
  }

  // Both extras are appended as they are, so each must begin with a comma and list its items in
  // the same order, as in ", barcode" with ", '622'". The prices 100 and 150 stand for 1.00 and
  // 1.50.
  void add_product(const std::string& id, const std::string& sku, const std::string& extra_columns = "",
                   const std::string& extra_values = "") {
    exec_ok(db.get(), "INSERT INTO products (id, sku, title, cost_price, selling_price, created_at, updated_at" +
                          extra_columns + ") VALUES ('" + id + "', '" + sku + "', 'Title " + id + "', 100, 150, '" +
                          kT0 + "', '" + kT0 + "'" + extra_values + ")");
  }
  json product(const std::string& id) {
    json rows = rows_of(db.get(), "SELECT * FROM products WHERE id = '" + id + "'");
    return rows.empty() ? json() : rows[0];
  }
  // A SKU that only a deleted product holds gives "<null>".
  std::string id_of(const std::string& sku) {
    return text_of(db.get(), "SELECT id FROM products WHERE sku = '" + sku + "' AND deleted_at IS NULL");
  }
};

}  // namespace vpos::testing
