#include "common/sqlite.hpp"

namespace vpos {

namespace {

// A statement's temporary tables (a DISTINCT, the queue of a recursive query)
// each get a page cache of their own, which by default starts with one bulk
// allocation of 20 pages. It is freed when the statement ends, the allocator
// gives that memory back to the system, and the next run takes it again as
// fresh pages, each one a page fault: a sale runs several such statements.
// Without the bulk start, a cache takes the pages it needs one by one from
// memory the allocator keeps. This must happen before SQLite starts, hence
// once, before the first connection (every connection is opened here).
//
// Memory statistics off: the system SQLite is built without lookaside, so
// every allocation of every statement goes through its allocator, which
// with statistics on takes one process-wide mutex each time. Two threads
// using SQLite at once (a sale and the LAN loop it wakes, the store's
// commands side by side) then queue on it for nothing: nobody reads the
// statistics or sets a heap limit.
void configure_sqlite() {
  static const int configured =
      sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) | sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;  // SQLITE_MISUSE when SQLite had started already: the default then stays
}

// Every connection, whoever opens it: SQL never reaches native code or the
// file's raw structure. The system SQLite is built with fts3_tokenizer
// enabled, which hands out (one argument) and replaces (two) the address of
// a tokenizer's native functions; defensive mode refuses writable_schema,
// journal_mode OFF, writes to sqlite_dbpage and to virtual tables' shadow
// tables, none of which the program uses.
Result<> harden_connection(sqlite3* db) {
  int fts3 = 1, defensive = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &fts3) != SQLITE_OK || fts3 != 0 ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive) != SQLITE_OK || defensive != 1)
    return fail("Could not restrict the database connection");
  return {};
}

}  // namespace

Result<SqliteDb> sqlite_open(const std::filesystem::path& path, int flags) {
  configure_sqlite();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  if (auto r = harden_connection(raw); !r) return std::unexpected(r.error());
  return db;
}

Result<> sqlite_exec(sqlite3* db, std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &s, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  return Stmt(db, s);
}

Result<Stmt> Stmt::prepare_persistent(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
    return fail(sqlite3_errmsg(db));
  return Stmt(db, s);
}

Stmt& Stmt::bind(int i, std::nullptr_t) {
  sqlite3_bind_null(stmt_.get(), i);
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_.get(), i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(stmt_.get(), i, v);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  sqlite3_bind_text(stmt_.get(), i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind(i, nullptr);
}
Stmt& Stmt::bind(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bind(i, nullptr); }
Stmt& Stmt::bind_blob(int i, const void* data, size_t size) {
  sqlite3_bind_blob64(stmt_.get(), i, data, size, SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Result<> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

Result<std::optional<int64_t>> sqlite_query_int(sqlite3* db, std::string_view sql) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  return st->opt_int64(0);
}

Result<std::optional<std::string>> sqlite_query_text(sqlite3* db, std::string_view sql) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return st->opt_text(0);
}

}  // namespace vpos
