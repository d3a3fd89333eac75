// DbLock: the desktop's one process-wide readers-writer lock over the local
// database.
//
// Fair: requests are served in arrival order (TicketRwLock), so a stream of
// readers cannot starve a writer (re-encryption, exit, a sale) and a writer
// cannot starve readers. Holders are RAII guards. Blocking: callers run on the
// worker pool, never on the UI thread, so waiting is acceptable there.
//
// Lock order: the FrontendTransactionState mutex is always taken before
// DbLock, never after; the file fence (below) is taken after DbLock's write
// side, never before it.
//
// Kept connections. A connection that stays open across commands (the
// page's SQL facility, a sale writer's kept connection) would otherwise
// outlive the pos.db it was opened on: re-encryption and exit remove that
// file and restore replaces it, and whatever such a connection wrote
// afterwards would be answered ok and lost. So every kept connection joins
// the lock's fence with a closer, and whoever takes the write side to
// replace or remove pos.db first calls close_kept_connections. A sale
// writer's kept connection runs its statements under the write side.
//
// The file fence. close_kept_connections also makes its write guard hold
// the fence until that guard is released: the span in which pos.db is being
// replaced or removed. A kept connection's users that do not take DbLock
// (the SQL facility, whose reads and single statements run beside a
// frontend transaction or a sale, as SQLite's own locking allows) hold the
// fence's shared side around each load and statement instead. So while the
// fence is held none of them runs: the closers find no statement running,
// and no connection opens on a file that is going away.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/ticket_lock.hpp"

namespace vpos {

class DbLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(o.lock_), exclusive_(o.exclusive_), fenced_(o.fenced_) { o.lock_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = o.lock_;
        exclusive_ = o.exclusive_;
        fenced_ = o.fenced_;
        o.lock_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) {
        assert(!fenced_ || exclusive_);  // only the write side holds the file fence
        if (fenced_) lock_->files_.unlock(true);
        lock_->rw_.unlock(exclusive_);
      }
      lock_ = nullptr;
      fenced_ = false;
    }
    bool held() const { return lock_ != nullptr; }

   private:
    friend class DbLock;
    Guard(DbLock* l, bool ex) : lock_(l), exclusive_(ex) {}
    DbLock* lock_ = nullptr;
    bool exclusive_ = false;
    bool fenced_ = false;  // also holds the file fence
  };

  // The file fence's shared side, held around one load or statement of a
  // kept connection used without DbLock.
  class FenceGuard {
   public:
    FenceGuard(FenceGuard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    FenceGuard& operator=(FenceGuard&&) = delete;
    ~FenceGuard() {
      if (lock_) lock_->files_.unlock(false);
    }

   private:
    friend class DbLock;
    explicit FenceGuard(DbLock* l) : lock_(l) {}
    DbLock* lock_ = nullptr;
  };

  Guard read() { return acquire(false, std::nullopt).value(); }
  Guard write() { return acquire(true, std::nullopt).value(); }
  // Gives up after the wait; nullopt when the lock was not obtained.
  std::optional<Guard> try_write_for(std::chrono::milliseconds wait) { return acquire(true, wait); }
  std::optional<Guard> try_read_for(std::chrono::milliseconds wait) { return acquire(false, wait); }

  // Waits while pos.db is being replaced or removed (the fence is held);
  // never waits for the write side of DbLock itself.
  FenceGuard enter_fence() {
    files_.acquire(false, std::nullopt);
    return FenceGuard(this);
  }

  // How many requests are waiting for their turn now (abandoned ones not
  // counted): lets a test see that a thread has queued behind a holder
  // instead of guessing from a delay. fence_waiting: the same for the fence.
  std::size_t waiting() const { return rw_.waiting(); }
  std::size_t fence_waiting() const { return files_.waiting(); }

  // A kept connection's place in the fence; leaving it (destruction) means
  // its closer is never called again.
  class KeptConnection {
   public:
    KeptConnection() = default;
    KeptConnection(KeptConnection&& o) noexcept : lock_(o.lock_), id_(o.id_) { o.lock_ = nullptr; }
    KeptConnection& operator=(KeptConnection&& o) noexcept {
      if (this != &o) {
        leave();
        lock_ = o.lock_;
        id_ = o.id_;
        o.lock_ = nullptr;
      }
      return *this;
    }
    ~KeptConnection() { leave(); }
    void leave() {
      if (lock_) lock_->leave_fence(id_);
      lock_ = nullptr;
    }

   private:
    friend class DbLock;
    KeptConnection(DbLock* l, uint64_t id) : lock_(l), id_(id) {}
    DbLock* lock_ = nullptr;
    uint64_t id_ = 0;
  };

  // Joins the fence. close runs while its caller holds the write side: it
  // closes the connections and must not take DbLock. It may run once more
  // just after its member left the fence, so it holds what it closes weakly
  // and does nothing once that is gone.
  KeptConnection keep_connection(std::function<void()> close) {
    std::lock_guard lk(fence_m_);
    uint64_t id = next_kept_++;
    kept_.emplace(id, std::move(close));
    return KeptConnection(this, id);
  }

  // Closes every kept connection. writer must be this lock's write side; it
  // holds the file fence from now until it is released (once the fence's
  // holders have left it: a statement running beside the writer ends
  // first). for_good (the exit sequence): the database stays closed for the
  // rest of the process; closed_for_good() then tells kept connections not
  // to open again.
  void close_kept_connections(Guard& writer, bool for_good = false) {
    if (writer.lock_ != this || !writer.exclusive_)
      throw std::logic_error("Kept connections are closed only under the write side of DbLock");
    if (!writer.fenced_) {
      files_.acquire(true, std::nullopt);
      writer.fenced_ = true;
    }
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lk(fence_m_);
      if (for_good) closed_for_good_ = true;
      for (auto& [id, close] : kept_) closers.push_back(close);
    }
    // Outside the fence's mutex: a closer may end the last owner of its own
    // membership, which then leaves the fence.
    for (auto& close : closers) close();
  }

  bool closed_for_good() const {
    std::lock_guard lk(fence_m_);
    return closed_for_good_;
  }

 private:
  void leave_fence(uint64_t id) {
    std::lock_guard lk(fence_m_);
    kept_.erase(id);
  }

  std::optional<Guard> acquire(bool exclusive, std::optional<std::chrono::milliseconds> wait) {
    if (!rw_.acquire(exclusive, wait)) return std::nullopt;
    return Guard(this, exclusive);
  }

  TicketRwLock rw_;
  TicketRwLock files_;  // the file fence

  // The fence's members, under a mutex of their own, so closers run while
  // neither queue's mutex is held.
  mutable std::mutex fence_m_;
  std::map<uint64_t, std::function<void()>> kept_;
  uint64_t next_kept_ = 0;
  bool closed_for_good_ = false;
};

}  // namespace vpos
