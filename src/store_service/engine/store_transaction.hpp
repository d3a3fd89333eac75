// The one database transaction of a store operation, and the holder through
// which the domain engine's host functions reach it.
//
// StoreTransaction: an open transaction on one of the store's connections,
// begun IMMEDIATE (the operation holds the database's write lock from its
// first statement). Dropped while still open it rolls back, so every early
// return of the executor abandons the operation's work whole. It works on
// the connection's kept statements (common/stmt_cache.hpp) and resets them
// when it ends, so no statement keeps a read open past it.
//
// SharedTransaction: the transaction moved into a reference-counted holder
// while the domain runs (share_transaction). Each database host function
// holds a reference and takes the holder's lock for its statements. After
// the run the caller takes the transaction back (reclaim_transaction), which
// fails with "Domain retained a transaction handle" while anything else
// still holds a reference.
//
// The domain's host functions note every statement they run that can change
// the database, and every call of the sale writer (domain_may_have_written):
// the executor commits a read only when its domain may have written.
//
// SQLite ends a transaction by itself on some failures (a disk full, ON
// CONFLICT ROLLBACK). From then on the connection is back in autocommit and
// each further statement would commit on its own, so the transaction counts
// as ended: no statement of the operation runs on it again and it cannot
// commit.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>

#include "common/error.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

inline constexpr const char* kTransactionEndedByDatabase = "the store transaction was ended by the database";

class StoreTransaction {
 public:
  // "BEGIN IMMEDIATE" on the connection; SQLite's text on failure.
  static Result<StoreTransaction> begin(StatementCache& connection);
  StoreTransaction(StoreTransaction&& other) noexcept;
  StoreTransaction& operator=(StoreTransaction&& other) noexcept;  // rolls back its own first
  StoreTransaction(const StoreTransaction&) = delete;
  ~StoreTransaction();

  StatementCache& statements() { return *connection_; }
  sqlite3* db() const { return connection_->db(); }

  // True once SQLite ended the transaction by itself; it stays true.
  bool ended_by_database() const;
  void note_domain_write() { domain_may_have_written_ = true; }
  bool domain_may_have_written() const { return domain_may_have_written_; }
  Result<> commit();
  Result<> rollback();

 private:
  explicit StoreTransaction(StatementCache& connection) : connection_(&connection) {}
  void end();
  StatementCache* connection_;
  bool open_ = true;
  mutable bool ended_by_database_ = false;
  bool domain_may_have_written_ = false;
};

class SharedTransaction {
 public:
  explicit SharedTransaction(StoreTransaction tx) : tx_(std::move(tx)) {}
  std::mutex& lock() { return lock_; }
  StoreTransaction& transaction() { return tx_; }

 private:
  friend Result<StoreTransaction> reclaim_transaction(std::shared_ptr<SharedTransaction> handle);
  std::mutex lock_;
  StoreTransaction tx_;
};

using SharedTransactionHandle = std::shared_ptr<SharedTransaction>;

SharedTransactionHandle share_transaction(StoreTransaction tx);

// Takes the transaction back; the caller's reference must be the last.
Result<StoreTransaction> reclaim_transaction(SharedTransactionHandle handle);

}  // namespace vpos
