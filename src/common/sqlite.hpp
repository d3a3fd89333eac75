// A thin RAII layer over the SQLite C API, shared by every native module that
// touches a database. It adds ownership and error texts, nothing else: callers
// still decide transactions, pragmas and locking.
//
// Error texts are SQLite's own message (sqlite3_errmsg) so that callers can
// wrap them with their step label.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteStmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Opens path with the given SQLITE_OPEN_* flags (SQLITE_OPEN_FULLMUTEX is not
// implied). Never creates a file unless flags include SQLITE_OPEN_CREATE.
// Every connection of the program opens here, and each one opens with
// fts3_tokenizer's native pointers out of reach and in defensive mode (no
// writable_schema, no journal_mode OFF, no writes to shadow tables).
Result<SqliteDb> sqlite_open(const std::filesystem::path& path, int flags);

// Runs one or more statements that return no rows the caller needs.
Result<> sqlite_exec(sqlite3* db, std::string_view sql);

class Stmt {
 public:
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);
  // For a statement kept and reused many times (see stmt_cache.hpp).
  static Result<Stmt> prepare_persistent(sqlite3* db, std::string_view sql);

  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, int64_t v);
  Stmt& bind(int index, int v) { return bind(index, int64_t(v)); }
  Stmt& bind(int index, double v);
  Stmt& bind(int index, std::string_view v);
  Stmt& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, const std::optional<std::string>& v);
  Stmt& bind(int index, const std::optional<int64_t>& v);
  Stmt& bind_blob(int index, const void* data, size_t size);

  // Binds every argument in order from index 1.
  template <class... A>
  Stmt& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // true: a row is ready; false: done. An error resets nothing; the caller
  // decides whether to roll back.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Result<> run();
  void reset();

  int64_t int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
  double real(int col) const { return sqlite3_column_double(stmt_.get(), col); }
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_int64(int col) const;
  bool is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
  int column_count() const { return sqlite3_column_count(stmt_.get()); }
  sqlite3_stmt* raw() const { return stmt_.get(); }

 private:
  explicit Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  SqliteStmtPtr stmt_;
};

// Convenience for single-value queries: the first column of the first row, or
// nullopt when there is no row or the value is NULL.
Result<std::optional<int64_t>> sqlite_query_int(sqlite3* db, std::string_view sql);
Result<std::optional<std::string>> sqlite_query_text(sqlite3* db, std::string_view sql);

}  // namespace vpos
