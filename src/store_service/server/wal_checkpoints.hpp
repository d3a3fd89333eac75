// Checkpoints of the store database's WAL, off the commands' path.
//
// By itself SQLite folds the WAL into the database file in the commit that
// leaves the log at 1000 pages or more: that commit then writes up to 4 MB
// more and syncs the log and the file before it returns. On the store that
// commit is a command's, inside the store write lock, so every register
// queued behind it waits for the checkpoint too: one sale in every few dozen
// took several times as long as the rest, the tail of the shop's pace.
//
// A command's connection therefore only counts the log's pages while it runs
// (WalCheckpoints::Watch): its commits never checkpoint. Once the write lock
// is released, start_if_due hands a PASSIVE checkpoint to the blocking pool,
// on a pooled connection of its own, whenever the last counted commit left
// 1000 pages or more; one runs at a time. A passive checkpoint takes no lock
// a writer waits for: the next command begins and commits beside it, and
// the first writer after a complete checkpoint starts the log from its
// beginning again, as after SQLite's own. The WAL stays as durable as it is:
// every commit still syncs the log (synchronous FULL) before it returns.
//
// Other routes' connections, and a command's connection once it goes back
// to the pool, keep SQLite's own checkpoints.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>

#include "common/async.hpp"
#include "db_crypto/pool.hpp"

namespace vpos {

// The log's size in pages from which a checkpoint is due (SQLite's own).
inline constexpr int kWalCheckpointPages = 1000;

class WalCheckpoints {
 public:
  WalCheckpoints() : shared_(std::make_shared<Shared>()) {}

  // While alive, the connection's commits record the log's size instead of
  // checkpointing; when it ends, SQLite's own checkpoints are back.
  class Watch {
   public:
    Watch(WalCheckpoints& checkpoints, sqlite3* db);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    sqlite3* db_;
  };

  // True when the last counted commit left the log at kWalCheckpointPages
  // pages or more.
  bool due() const { return shared_->pages.load() >= kWalCheckpointPages; }
  // True while a checkpoint handed to the blocking pool has not ended.
  bool running() const { return shared_->running.load(); }

  // A passive checkpoint on the blocking pool when one is due and none runs.
  // Call without the store write lock held.
  void start_if_due(std::shared_ptr<ConnectionPool> pool, asio::thread_pool& blocking);

 private:
  struct Shared {
    std::atomic<int> pages{0};
    std::atomic<bool> running{false};
  };
  static int counted(void* shared, sqlite3*, const char*, int pages);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vpos
