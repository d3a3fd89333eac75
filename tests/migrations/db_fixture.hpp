// Helpers shared by the schema tests: a fresh database file in a temporary
// directory, migrated with the embedded list, and small query shortcuts.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

inline SqliteDb open_test_db(const std::filesystem::path& path) {
  auto db = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) ADD_FAILURE() << db.error().message;
  // Both programs enforce foreign keys. Durability is not under test here, so
  // skip the fsyncs that would make each migrated database cost a second.
  sqlite_exec(db->get(), "PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  return std::move(*db);
}

// The first `count` embedded migrations, to build a database as an older
// version of the program left it.
inline std::span<const Migration> first_migrations(size_t count) { return schema_migrations().subspan(0, count); }

// Runs sql and returns the error text, or "" on success.
inline std::string exec_error(sqlite3* db, const std::string& sql) {
  auto r = sqlite_exec(db, sql);
  return r ? std::string() : r.error().message;
}

inline void exec_ok(sqlite3* db, const std::string& sql) {
  auto r = sqlite_exec(db, sql);
  ASSERT_TRUE(r) << sql << "\n" << r.error().message;
}

inline int64_t count_rows(sqlite3* db, const std::string& sql) {
  auto v = sqlite_query_int(db, sql);
  if (!v) ADD_FAILURE() << sql << "\n" << v.error().message;
  return v && *v ? **v : -1;
}

inline std::optional<std::string> text_of(sqlite3* db, const std::string& sql) {
  auto v = sqlite_query_text(db, sql);
  if (!v) ADD_FAILURE() << sql << "\n" << v.error().message;
  return v ? *v : std::nullopt;
}

// All rows of a query, each as its columns' text joined by "|" (NULL as "NULL").
inline std::vector<std::string> rows_of(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = Stmt::prepare(db, sql);
  if (!st) {
    ADD_FAILURE() << sql << "\n" << st.error().message;
    return out;
  }
  for (;;) {
    auto r = st->step();
    if (!r) {
      ADD_FAILURE() << r.error().message;
      break;
    }
    if (!*r) break;
    std::string row;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i) row += "|";
      row += st->is_null(i) ? std::string("NULL") : st->text(i);
    }
    out.push_back(row);
  }
  return out;
}

// The id of a row of `table` picked by rng, "none" when it has no row: the
// row a random history's next step works on.
template <class Rng>
std::string random_row_id(sqlite3* db, Rng& rng, const std::string& table) {
  int64_t n = count_rows(db, "SELECT COUNT(*) FROM " + table);
  auto v = text_of(db, "SELECT id FROM " + table + " ORDER BY id LIMIT 1 OFFSET " +
                           std::to_string(n > 0 ? int64_t(rng() % uint64_t(n)) : 0));
  return v.value_or("none");
}

// A database file migrated to the latest version.
struct MigratedDb {
  TempDir dir;
  SqliteDb db;
  MigratedDb() : db(open_test_db(dir / "pos.db")) {
    auto r = run_migrations(db.get());
    if (!r) ADD_FAILURE() << r.error().message;
  }
  sqlite3* get() const { return db.get(); }
};

// Parent rows most business tables need: an employee, an open shift, a
// customer, a category and a product.
inline void insert_basic_parents(sqlite3* db) {
  exec_ok(db,
          "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) "
          "VALUES ('e1', 'Amal', 'h', 'admin', 't', 't');"
          "INSERT INTO shifts (id, employee_id, opened_at, opening_float, created_at, updated_at) "
          "VALUES ('s1', 'e1', 't', 0, 't', 't');"
          "INSERT INTO customers (id, name, created_at, updated_at) VALUES ('c1', 'Customer', 't', 't');"
          "INSERT INTO categories (id, name, created_at, updated_at) VALUES ('cat1', 'Food', 't', 't');"
          "INSERT INTO products (id, sku, title, category_id, created_at, updated_at) "
          "VALUES ('p1', 'SKU1', 'Rice', 'cat1', 't', 't');");
}

}  // namespace vpos::testing
