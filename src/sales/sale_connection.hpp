// The desktop sale writer's kept connection: one connection to the business
// database, with the writer's prepared statements (and so the negative-stock
// refresh's), for the life of the database session.
//
// A connection per sale would prepare the writer's statements and warm the
// page cache again on every sale. This one is opened by the first sale and
// kept for the next ones, under these rules:
// - It joins DbLock's fence of kept connections, so whoever replaces or
//   removes the database (re-encryption, the exit sequence, a restore)
//   closes it under the write side first; the next sale opens it again.
//   After the exit sequence closed the database for good it never opens
//   again.
// - Before every sale it checks that the path still names the file it was
//   opened on (device and inode) and the same path: a file put in its place
//   by any other means is never written through the old connection. Such a
//   stale connection is closed without folding its journal into the file by
//   name, which would be the new file's journal.
// - A sale that leaves the connection inside a transaction (a failed
//   rollback) closes it, so the next sale starts clean.
//
// Used only under the write side of DbLock (commit_sale holds it for the
// whole command, the fence runs under it), so never by two threads at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

inline constexpr const char* kDatabaseClosedForExit = "The database is closed: the application is exiting";

class SaleConnection {
 public:
  explicit SaleConnection(std::shared_ptr<DbLock> lock);
  SaleConnection(const SaleConnection&) = delete;
  SaleConnection& operator=(const SaleConnection&) = delete;

  DbLock& lock() const { return *lock_; }

  // The kept statements on a connection to path, opened (or reopened on a
  // replaced file) as needed. Call with the write side of lock() held.
  // Failures: kDatabaseClosedForExit, "Database not found", or
  // "DB connect: " and the driver's text.
  Result<StatementCache*> statements(const std::filesystem::path& path);

  // Closes the connection when it is left inside a transaction. Call with
  // the write side held, after the sale's commit or rollback.
  void settle();

  bool is_open() const;

 private:
  struct Session;
  std::shared_ptr<Session> session_;
  std::shared_ptr<DbLock> lock_;
  // Declared last: leaves the fence first, while the lock is still alive.
  DbLock::KeptConnection fence_;
};

}  // namespace vpos
