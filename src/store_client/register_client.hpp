// RegisterClient: the desktop's managed state for store mode.
//
// connection and client are set once at start-up from store-register.enc
// and never change while the application runs (pairing or an import writes
// the file and restarts). Both are absent on a PC that is not a register.
//
// The cashier record is the employee signed in at the store through this
// register: the store session token, the employee id and a generation that
// every login and logout advances, so that a login whose reply arrives
// after a later login or logout stores nothing. Its mutex is held only to
// read or change the record, never across a request. It starts empty at
// every start, so a restart always needs a new cashier login.
//
// request_lock serialises the store commands of this register (the command
// path and its request journal); login and logout never take it. Each
// waiter holds a thread of the blocking pool while a store that hangs takes
// up to 40 s a request, so only a few may wait: a command past them is
// refused at once, and the threads stay for printing, logout and setup.
// The page sends at most four commands at a time (storeCommand in
// web/src/lib/store/callPath.ts), so its own bursts are never refused.
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "store_client/https_client.hpp"
#include "store_service/protocol/register_connection.hpp"

namespace vpos {

struct CashierRecord {
  std::optional<std::string> session_token;
  std::optional<std::string> employee_id;
  uint64_t generation = 0;
};

// One holder; waiters served in arrival order, at most kMaxWaiting of them.
class RequestLock {
 public:
  static constexpr uint64_t kMaxWaiting = 4;

  class Held {
   public:
    explicit Held(RequestLock& lock) : lock_(&lock) {}
    Held(Held&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_) lock_->release();
    }

   private:
    RequestLock* lock_;
  };

  // Waits for the lock; none, at once, when kMaxWaiting wait already.
  std::optional<Held> acquire() {
    std::unique_lock lock(mutex_);
    if (next_ - serving_ > kMaxWaiting) return std::nullopt;
    const uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    return std::optional<Held>(std::in_place, *this);
  }
  // The holder and the waiters.
  uint64_t queued() const {
    std::lock_guard lock(mutex_);
    return next_ - serving_;
  }

 private:
  void release() {
    std::lock_guard lock(mutex_);
    assert(serving_ < next_);  // released by its one holder
    ++serving_;
    turn_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0, serving_ = 0;
};

struct RegisterClient {
  std::optional<RegisterConnection> connection;
  std::shared_ptr<StoreHttpsClient> client;

  mutable std::mutex cashier_mutex;
  CashierRecord cashier;

  RequestLock request_lock;

  CashierRecord cashier_snapshot() const {
    std::lock_guard lock(cashier_mutex);
    return cashier;
  }
};

}  // namespace vpos
