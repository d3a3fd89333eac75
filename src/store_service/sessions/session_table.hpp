// The store's cashier sessions: who is signed in at which register, held in
// memory only (a store restart signs everyone out).
//
// Invariants: a register has at most one entry in `sessions`; an entry leaves
// the map only through a revocation (a login or logout of its register) or,
// once expired, through any revocation; an expired entry never passes a
// check. A register's generation only grows: every revocation of its
// sessions bumps it, so a login that started before a logout can tell that
// it must not create its session.
//
// The table is behind one plain lock, held only for map operations: no
// database work, hashing or waiting happens under it. A holder that fails
// while holding it (an exception out of a map operation) leaves the table
// unusable; every later use then answers "Store authentication unavailable".
// The clock is monotonic and injectable, so tests can let 24 hours pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/error.hpp"

namespace vpos {

using SessionClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kCashierSessionLifetime{86400};

inline constexpr const char* kStoreAuthUnavailable = "Store authentication unavailable";
inline constexpr const char* kCashierSessionChanged = "Cashier session changed";

// One signed-in cashier at one register; valid while now < expires_at.
struct CashierSession {
  std::string register_id;
  std::string employee_id;
  SessionClock::time_point expires_at;
};

struct SessionMaps {
  std::unordered_map<std::string, CashierSession> sessions;  // by token
  std::unordered_map<std::string, uint64_t> generations;     // by register id; absent = 0
};

// The entry of a token, expired or not.
std::optional<CashierSession> find_session(const SessionMaps& maps, std::string_view token);

// Removes the register's sessions and every expired one of other registers,
// then bumps the register's generation and returns it (the first is 1).
uint64_t revoke_register_sessions(SessionMaps& maps, std::string_view register_id, SessionClock::time_point now);

class SessionTable {
 public:
  using Clock = std::function<SessionClock::time_point()>;
  explicit SessionTable(Clock clock = [] { return SessionClock::now(); }) : clock_(std::move(clock)) {}
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  SessionClock::time_point now() const { return clock_(); }

  // Runs fn(maps) under the lock and returns what it returns, or
  // "Store authentication unavailable" when the lock cannot be used.
  template <class F>
  auto with_lock(F&& fn) -> Result<std::invoke_result_t<F, SessionMaps&>> {
    using R = std::invoke_result_t<F, SessionMaps&>;
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      lock.lock();
    } catch (...) {
      return fail(kStoreAuthUnavailable);
    }
    if (poisoned_) return fail(kStoreAuthUnavailable);
    try {
      if constexpr (std::is_void_v<R>) {
        fn(maps_);
        return {};
      } else {
        return fn(maps_);
      }
    } catch (...) {
      poisoned_ = true;
      return fail(kStoreAuthUnavailable);
    }
  }

 private:
  Clock clock_;
  std::mutex mutex_;
  bool poisoned_ = false;
  SessionMaps maps_;
};

// After a wait, inside the store write lock: the token must still map to a
// session of the same register and employee that has not expired. Failures:
// "Store authentication unavailable", "Cashier session changed".
Result<> recheck_store_session(SessionTable& table, std::string_view token, const CashierSession& seen);

}  // namespace vpos
