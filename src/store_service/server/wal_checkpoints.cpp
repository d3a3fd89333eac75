#include "store_service/server/wal_checkpoints.hpp"

namespace vpos {

int WalCheckpoints::counted(void* shared, sqlite3*, const char*, int pages) {
  static_cast<Shared*>(shared)->pages.store(pages);
  return SQLITE_OK;
}

WalCheckpoints::Watch::Watch(WalCheckpoints& checkpoints, sqlite3* db) : db_(db) {
  sqlite3_wal_hook(db_, &WalCheckpoints::counted, checkpoints.shared_.get());
}

WalCheckpoints::Watch::~Watch() { sqlite3_wal_autocheckpoint(db_, kWalCheckpointPages); }

void WalCheckpoints::start_if_due(std::shared_ptr<ConnectionPool> pool, asio::thread_pool& blocking) {
  if (!due() || shared_->running.exchange(true)) return;
  asio::post(blocking, [pool = std::move(pool), shared = shared_]() {
    // A closed pool (the store is stopping) refuses the connection; the
    // shutdown checkpoint folds the log in then.
    if (auto conn = pool->acquire()) {
      // Incomplete when a reader still needs the log's end (a snapshot's
      // copy): the log's size stays, and the next command starts another.
      (void)sqlite3_wal_checkpoint_v2(conn->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    shared->running.store(false);
  });
}

}  // namespace vpos
