// A real, fully migrated shop database in a temporary directory, with helpers
// to put employees in it. Shared by the session, permission and PIN sign-in
// tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/sqlite.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

struct EmployeeRow {
  std::string id;
  std::string full_name = "Employee";
  std::string pin_hash{};
  std::string role = "cashier";
  int64_t active = 1;
  int64_t system_access = 1;
  std::string access_policy = "role";
  std::string denied_permissions = "[]";
  std::optional<std::string> deleted_at{};
};

class AuthDatabase {
 public:
  // Setup failures throw because gtest's ASSERT macros return from a void function and cannot be
  // used in a constructor.
  AuthDatabase() : path_(dir_ / "pos.db") {
    auto db = sqlite_open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) throw std::runtime_error(db.error().message);
    db_ = std::move(*db);
    // SQLite enforces foreign keys per connection and normally leaves them off, so this has to run
    // on the connection the tests use.
    sqlite_exec(db_.get(), "PRAGMA foreign_keys = ON");
    auto applied = run_migrations(db_.get());
    if (!applied) throw std::runtime_error(applied.error().message);
  }

  const std::filesystem::path& path() const { return path_; }
  sqlite3* db() const { return db_.get(); }

  void exec(const std::string& sql) {
    auto r = sqlite_exec(db_.get(), sql);
    // A failed assertion leaves only this helper; the calling test records the failure and carries
    // on.
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
  }

  void insert(const EmployeeRow& e) {
    auto stmt = Stmt::prepare(db_.get(),
                              "INSERT INTO employees (id, full_name, pin_hash, role, active, system_access,"
                              " access_policy, denied_permissions, deleted_at, created_at, updated_at)"
                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '2025-01-01T00:00:00.000Z',"
                              " '2025-01-02T00:00:00.000Z')");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    // The nine values must stay in the order of the column list above; the two timestamps are
    // fixed literals.
    stmt->bind_all(e.id, e.full_name, e.pin_hash, e.role, e.active, e.system_access, e.access_policy,
                   e.denied_permissions, e.deleted_at);
    auto r = stmt->run();
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

 private:
  // Declaration order matters: path_ is built from dir_, and destruction in reverse releases db_
  // before the directory object.
  TempDir dir_;
  std::filesystem::path path_;
  SqliteDb db_;
};

}  // namespace vpos::testing
