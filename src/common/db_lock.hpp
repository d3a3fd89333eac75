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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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
  std::size_t waiting() {
    std::lock_guard lk(m_);
    return std::size_t(next_ticket_ - serving_) - abandoned_.size();
  }

 private:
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

  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  uint64_t readers_ = 0;
  bool writer_ = false;
  std::vector<uint64_t> abandoned_;
};

}  // namespace vpos
