// Prepared statements kept for reuse on one connection.
//
// Preparing a long statement (a view, a recursive query, JSON functions) costs
// more than running it, so a writer called once per sale should not prepare
// its dozen statements again on every call. A StatementCache holds them,
// keyed by their SQL text, prepared once with SQLITE_PREPARE_PERSISTENT.
//
// Lifetime: the cache is a plain object owned by whoever owns the connection,
// never a registry keyed by the sqlite3* pointer. A function handed only a
// sqlite3* builds a cache for that one call, which is gone (its statements
// finalized) when the call returns; a caller that keeps a connection open
// across many calls (a server, a benchmark) keeps one cache beside it and
// passes it in. Destroy the cache before closing the connection. Closed the
// other way round, sqlite3_close_v2 (which SqliteDb uses) leaves the
// connection as a zombie that SQLite frees when the cache finalizes its last
// statement, so the wrong order leaks nothing and touches no freed memory.
//
// A statement handed out is reset and unbound. reset_all() resets every one:
// call it (or hold a StatementCache::ResetGuard) when a unit of work ends, so
// no statement stopped after its first row keeps a read open past the
// caller's transaction, just as a finalized one would not.
//
// Not thread-safe: like its connection, one user at a time.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace vpos {

class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* db() const { return db_; }

  // The statement for sql, prepared on first use; SQLite's text on failure
  // (nothing is kept then). Valid until the cache is destroyed.
  Result<Stmt*> get(std::string_view sql);

  void reset_all();

  struct ResetGuard {
    StatementCache& cache;
    ~ResetGuard() { cache.reset_all(); }
  };

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Stmt>, Hash, std::equal_to<>> stmts_;
};

}  // namespace vpos
