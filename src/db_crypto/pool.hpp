// A bounded pool of connections to one database file, for a process whose
// requests and background tasks share the database (the store server).
//
// Every connection is made by sqlite_connect (connect.hpp: foreign keys on,
// synchronous FULL, never creating the file), in WAL mode when asked.
// Limits: at most max_connections open at once; a request waits at most
// acquire_timeout for one; a connection idle for idle_timeout, or older than
// max_lifetime, is closed at the next acquire or return of any connection. Nothing is kept
// open for its own sake (no minimum).
//
// acquire() blocks: call it from a thread that may block (the blocking pool),
// never from an async worker. A PooledConnection returns its connection when
// it is destroyed; a connection left inside a transaction is rolled back
// first, so the next holder never inherits one.
//
// Each connection carries its own StatementCache (statements()), made on
// first use and kept with the connection while it lies idle, so work that
// runs on every request prepares its statements once per connection, not
// once per request. The cache goes before its connection closes. Its holder
// resets it when a unit of work ends (StatementCache::ResetGuard), as with
// any cache.
//
// close() refuses every later acquire ("Database pool is closed"), waits
// until all connections handed out have come back, and closes them all.
// close_idle() closes the idle ones only; the pool opens new ones on demand.
//
// Whoever reads or writes the database file itself (not through SQLite)
// does so while the process has no connection open on it: closing any
// descriptor of a file drops every POSIX lock the process holds on it, and
// SQLite's connections take their shared lock only once, as the first of
// them opens. Without it another process that opens and closes the database
// (a checker, an administrator's sqlite3) finds it unused, folds the WAL in
// and deletes the WAL and its index under the running connections: reads
// then fail ("disk I/O error", "database disk image is malformed") and
// writes go to a log nobody else reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

struct PoolOptions {
  std::filesystem::path path;
  bool wal = true;
  size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
};

class ConnectionPool;

class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& o) noexcept
      : pool_(o.pool_), db_(std::move(o.db_)), statements_(std::move(o.statements_)), born_(o.born_) {
    o.pool_ = nullptr;
  }
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  sqlite3* get() const { return db_.get(); }
  // This connection's kept statements.
  StatementCache& statements();
  // Closes the connection instead of returning it (after an error that may
  // have left it unusable).
  void discard();

 private:
  friend class ConnectionPool;
  PooledConnection(ConnectionPool* pool, SqliteDb db, std::unique_ptr<StatementCache> statements,
                   std::chrono::steady_clock::time_point born)
      : pool_(pool), db_(std::move(db)), statements_(std::move(statements)), born_(born) {}
  ConnectionPool* pool_ = nullptr;
  SqliteDb db_;
  std::unique_ptr<StatementCache> statements_;  // after db_: destroyed first
  std::chrono::steady_clock::time_point born_{};
};

class ConnectionPool {
 public:
  // Makes and tests one connection; its error is the driver's text.
  static Result<std::shared_ptr<ConnectionPool>> open(PoolOptions options);
  ~ConnectionPool();

  // Failures: "Database pool is closed", "Timed out waiting for a database
  // connection", or the driver's text for a new connection.
  Result<PooledConnection> acquire();
  void close();
  // Closes every idle connection; returns how many are still handed out.
  size_t close_idle();
  bool is_closed() const;
  // Connections open now (handed out and idle).
  size_t open_count() const;

 private:
  struct Idle {
    SqliteDb db;
    std::unique_ptr<StatementCache> statements;  // after db: destroyed first
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };
  explicit ConnectionPool(PoolOptions options) : options_(std::move(options)) {}
  void give_back(SqliteDb db, std::unique_ptr<StatementCache> statements, std::chrono::steady_clock::time_point born);
  void forget_one();
  // Closes idle connections past their idle time or lifetime; runs on every
  // acquire and return.
  void reap_locked(std::chrono::steady_clock::time_point now);
  friend class PooledConnection;

  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;
  size_t open_ = 0;  // handed out + idle + being connected
  bool closed_ = false;
};

}  // namespace vpos
