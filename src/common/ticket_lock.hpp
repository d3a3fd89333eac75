// TicketRwLock: a fair readers-writer lock without guards, the queue behind
// DbLock's two locks.
//
// Requests are served in arrival order (a ticket queue): a reader waits for
// a writer that asked before it, so a stream of readers cannot starve a
// writer, nor a writer readers. Several readers whose turns follow one
// another hold the lock together. A timed request that gives up leaves the
// queue, and the tickets behind it move on. Blocking: callers run on worker
// threads, never on the UI thread.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace vpos {

class TicketRwLock {
 public:
  // True once held; false when the wait ran out first.
  bool acquire(bool exclusive, std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lk(m_);
    uint64_t ticket = next_ticket_++;
    auto ready = [&] {
      if (ticket != serving_) return false;
      return exclusive ? (readers_ == 0 && !writer_) : !writer_;
    };
    if (wait) {
      if (!cv_.wait_for(lk, *wait, ready)) {
        abandoned_.push_back(ticket);
        skip_abandoned();
        cv_.notify_all();
        return false;
      }
    } else {
      cv_.wait(lk, ready);
    }
    // A writer holds alone; readers only beside readers.
    assert(!writer_ && (!exclusive || readers_ == 0));
    if (exclusive) writer_ = true;
    else ++readers_;
    ++serving_;
    skip_abandoned();
    cv_.notify_all();
    return true;
  }

  void unlock(bool exclusive) {
    std::lock_guard lk(m_);
    assert(exclusive ? writer_ : readers_ > 0);  // only a holder unlocks, and as what it holds
    if (exclusive) writer_ = false;
    else --readers_;
    cv_.notify_all();
  }

  // Requests waiting for their turn now (abandoned ones not counted).
  std::size_t waiting() const {
    std::lock_guard lk(m_);
    assert(next_ticket_ - serving_ >= abandoned_.size());
    return std::size_t(next_ticket_ - serving_) - abandoned_.size();
  }

 private:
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
};

}  // namespace vpos
