// DbLock: the desktop's one process-wide readers-writer lock over the local
// database.
//
// Fair: requests are served in arrival order (a ticket queue), so a stream of
// readers cannot starve a writer (re-encryption, exit, a sale) and a writer
// cannot starve readers. Holders are RAII guards. Blocking: callers run on the
// worker pool, never on the UI thread, so waiting is acceptable there.
//
// Lock order: the FrontendTransactionState mutex is always taken before
// DbLock, never after.
//
// Kept connections. A connection that stays open across commands (the
// page's SQL facility, a sale writer's kept connection) would otherwise
// outlive the pos.db it was opened on: re-encryption and exit remove that
// file and restore replaces it, and whatever such a connection wrote
// afterwards would be answered ok and lost. So every kept connection joins
// the lock's fence with a closer, and whoever takes the write side to
// replace or remove pos.db first calls close_kept_connections. A kept
// connection is used only under DbLock (its statements under the read or
// write side), so while the fence runs none of its statements is running.
#pragma once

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

namespace vpos {

class DbLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(o.lock_), exclusive_(o.exclusive_) { o.lock_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = o.lock_;
        exclusive_ = o.exclusive_;
        o.lock_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) lock_->unlock(exclusive_);
      lock_ = nullptr;
    }
    bool held() const { return lock_ != nullptr; }

   private:
    friend class DbLock;
    Guard(DbLock* l, bool ex) : lock_(l), exclusive_(ex) {}
    DbLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  Guard read() { return acquire(false, std::nullopt).value(); }
  Guard write() { return acquire(true, std::nullopt).value(); }
  // Gives up after the wait; nullopt when the lock was not obtained.
  std::optional<Guard> try_write_for(std::chrono::milliseconds wait) { return acquire(true, wait); }
  std::optional<Guard> try_read_for(std::chrono::milliseconds wait) { return acquire(false, wait); }

  // How many requests are waiting for their turn now (abandoned ones not
  // counted): lets a test see that a thread has queued behind a holder
  // instead of guessing from a delay.
  std::size_t waiting() const {
    std::lock_guard lk(m_);
    return std::size_t(next_ticket_ - serving_) - abandoned_.size();
  }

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

  // Closes every kept connection. writer must be this lock's write side.
  // for_good (the exit sequence): the database stays closed for the rest of
  // the process; closed_for_good() then tells kept connections not to open
  // again.
  void close_kept_connections(const Guard& writer, bool for_good = false) {
    if (writer.lock_ != this || !writer.exclusive_)
      throw std::logic_error("Kept connections are closed only under the write side of DbLock");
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
    std::unique_lock lk(m_);
    uint64_t ticket = next_ticket_++;
    auto ready = [&] {
      if (ticket != serving_) return false;
      return exclusive ? (readers_ == 0 && !writer_) : !writer_;
    };
    if (wait) {
      if (!cv_.wait_for(lk, *wait, ready)) {
        // Leave the queue: mark the ticket abandoned so later tickets advance.
        abandoned_.push_back(ticket);
        skip_abandoned();
        cv_.notify_all();
        return std::nullopt;
      }
    } else {
      cv_.wait(lk, ready);
    }
    if (exclusive) writer_ = true;
    else ++readers_;
    ++serving_;
    skip_abandoned();
    cv_.notify_all();
    return Guard(this, exclusive);
  }

  void unlock(bool exclusive) {
    std::lock_guard lk(m_);
    if (exclusive) writer_ = false;
    else --readers_;
    cv_.notify_all();
  }

  void skip_abandoned() {
    bool moved = true;
    while (moved) {
      moved = false;
      for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
        if (*it == serving_) {
          abandoned_.erase(it);
          ++serving_;
          moved = true;
          break;
        }
      }
    }
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  uint64_t readers_ = 0;
  bool writer_ = false;
  std::vector<uint64_t> abandoned_;

  // The fence; its own mutex, so closers run without holding m_.
  mutable std::mutex fence_m_;
  std::map<uint64_t, std::function<void()>> kept_;
  uint64_t next_kept_ = 0;
  bool closed_for_good_ = false;
};

}  // namespace vpos
