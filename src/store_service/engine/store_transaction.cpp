/*
 * Opens, ends and hands over a store operation's single transaction. The open flag moves with the
 * object, so exactly one owner commits or rolls back, and both paths finish in end(), which closes
 * the object for good.
 */
#include "store_service/engine/store_transaction.hpp"

#include "common/sqlite.hpp"

namespace vpos {

Result<StoreTransaction> StoreTransaction::begin(StatementCache& connection) {
  VPOS_TRY(sqlite_exec(connection.db(), "BEGIN IMMEDIATE"));
  return StoreTransaction(connection);
}

StoreTransaction::StoreTransaction(StoreTransaction&& other) noexcept
    : connection_(other.connection_),
      open_(other.open_),
      ended_by_database_(other.ended_by_database_),
      domain_may_have_written_(other.domain_may_have_written_) {
  // The source no longer counts as open, so its destructor does not roll back the transaction that
  // moved on.
  other.open_ = false;
}

StoreTransaction& StoreTransaction::operator=(StoreTransaction&& other) noexcept {
  if (this != &other) {
    if (open_) (void)rollback();
    connection_ = other.connection_;
    open_ = other.open_;
    ended_by_database_ = other.ended_by_database_;
    domain_may_have_written_ = other.domain_may_have_written_;
    other.open_ = false;
  }
  return *this;
}

StoreTransaction::~StoreTransaction() {
  if (open_) (void)rollback();
}

bool StoreTransaction::ended_by_database() const {
  // Autocommit is off inside a transaction, so finding it on while open_ holds means SQLite ended
  // it. Without the open_ test, a normal commit would look the same.
  if (open_ && !ended_by_database_ && sqlite3_get_autocommit(db())) ended_by_database_ = true;
  return ended_by_database_;
}

void StoreTransaction::end() {
  connection_->reset_all();
  open_ = false;
}

Result<> StoreTransaction::commit() {
  if (!open_) return fail(kTransactionEndedByDatabase);
  if (ended_by_database()) {
    end();
    return fail(kTransactionEndedByDatabase);
  }
  connection_->reset_all();
  auto r = sqlite_exec(db(), "COMMIT");
  // A failed COMMIT may leave the transaction open (SQLITE_BUSY): roll it
  // back, so the connection goes back to the pool clean.
  if (!r && !sqlite3_get_autocommit(db())) (void)sqlite_exec(db(), "ROLLBACK");
  end();
  return r;
}

Result<> StoreTransaction::rollback() {
  if (!open_) return {};
  connection_->reset_all();
  Result<> r;
  // ROLLBACK outside a transaction is an error, so it is skipped when SQLite has already rolled
  // back.
  if (!sqlite3_get_autocommit(db())) r = sqlite_exec(db(), "ROLLBACK");
  end();
  return r;
}

SharedTransactionHandle share_transaction(StoreTransaction tx) {
  return std::make_shared<SharedTransaction>(std::move(tx));
}

Result<StoreTransaction> reclaim_transaction(SharedTransactionHandle handle) {
  // The by-value handle counts as one reference, so the caller must move its own in; a copy kept
  // outside makes the count 2 and fails.
  if (!handle || handle.use_count() != 1) return fail("Domain retained a transaction handle");
  return std::move(handle->tx_);
}

}  // namespace vpos
