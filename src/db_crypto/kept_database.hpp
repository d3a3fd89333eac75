// KeptDatabase: one connection to the business database, with its prepared
// statements, kept open across commands or rounds for the life of the
// database session (the desktop sale writer, the LAN sync loop).
//
// A connection per use would open the file, load the schema, prepare the
// statements and warm the page cache again every time. This one is opened by
// the first use and kept for the next ones, under these rules:
// - It joins DbLock's fence of kept connections, so whoever replaces or
//   removes the database (re-encryption, the exit sequence, a restore)
//   closes it under the write side first; the next use opens it again.
//   After the exit sequence closed the database for good it never opens
//   again.
// - Before every use it checks that the path still names the file it was
//   opened on (device and inode) and the same path: a file put in its place
//   by any other means is never written through the old connection. Such a
//   stale connection is closed without folding its journal into the file by
//   name, which would be the new file's journal.
// - A use that leaves the connection inside a transaction (a failed
//   rollback) closes it, so the next use starts clean.
//
// Used only with DbLock held (either side) or the file fence's shared side
// (DbLock::enter_fence): the fence's closer runs under the write side once
// it holds the fence, so it never meets a use in progress. And by one thread
// at a time: the owner serialises its uses (the sale writer holds the write
// side for the whole command; the LAN loop runs its rounds and
// advertisements one after another).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

inline constexpr const char* kDatabaseClosedForExit = "The database is closed: the application is exiting";

class KeptDatabase {
 public:
  explicit KeptDatabase(std::shared_ptr<DbLock> lock);
  KeptDatabase(const KeptDatabase&) = delete;
  KeptDatabase& operator=(const KeptDatabase&) = delete;

  DbLock& lock() const { return *lock_; }

  // The kept statements on a connection to path, opened (or reopened on a
  // replaced file) as needed. Call with lock() or its fence held.
  // Failures: kDatabaseClosedForExit, "Database not found", or
  // "DB connect: " and the driver's text.
  Result<StatementCache*> statements(const std::filesystem::path& path);

  // Closes the connection when it is left inside a transaction. Call with
  // lock() or its fence held, after the use's commit or rollback.
  void settle();

  bool is_open() const;

 private:
  struct Session;
  std::shared_ptr<Session> session_;
  std::shared_ptr<DbLock> lock_;
  // Declared last: leaves the fence first, while the lock is still alive.
  DbLock::KeptConnection fence_;
};

// One use of pos.db by a background loop or a command, made and dropped with
// DbLock held (or, for a read, the file fence): through the loop's kept connection when there is one, else
// through a connection opened for this use alone (a command's round). Either
// way the use ends with every kept statement reset, and a kept connection
// left inside a transaction is closed (KeptDatabase::settle).
class DatabaseUse {
 public:
  // open_own: how a use without a kept connection opens pos.db (its own
  // error texts); path: the file the kept connection is to be on.
  DatabaseUse(KeptDatabase* kept, const std::filesystem::path& path, const std::function<Result<SqliteDb>()>& open_own);
  ~DatabaseUse();
  DatabaseUse(const DatabaseUse&) = delete;
  DatabaseUse& operator=(const DatabaseUse&) = delete;

  explicit operator bool() const { return cache_ != nullptr; }
  const Error& error() const { return error_; }
  StatementCache& operator*() const { return *cache_; }
  StatementCache* operator->() const { return cache_; }
  sqlite3* db() const { return cache_->db(); }

 private:
  KeptDatabase* kept_;
  SqliteDb own_;
  std::optional<StatementCache> own_cache_;  // declared after own_: finalized first
  StatementCache* cache_ = nullptr;
  Error error_;
};

}  // namespace vpos
