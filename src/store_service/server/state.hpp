// StoreServerState: the one object every route handler of the store
// receives, made by the server run once the identity and TLS are settled
// and kept until it returns.
//
// Locks, always taken in this order when more than one is held: the pairing
// lock or the recovery attempt lock, then the store write lock, then the
// session table's own plain lock (held for map operations only). The login
// lock serialises whole logins and is taken with no other lock held.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "admin_api/api_client.hpp"
#include "common/async.hpp"
#include "db_crypto/pool.hpp"
#include "pin_auth/pin.hpp"
#include "pin_recovery/recovery.hpp"
#include "store_service/server/identity.hpp"
#include "store_service/server/pairing_state.hpp"
#include "store_service/server/wal_checkpoints.hpp"
#include "store_service/sessions/session_table.hpp"

namespace vpos {

struct StoreServerState {
  // One monotonic clock for sessions, the PIN lockout and pairing; tests
  // inject their own to let hours pass.
  explicit StoreServerState(SessionTable::Clock clock = [] { return SessionClock::now(); })
      : sessions(std::move(clock)) {}

  std::shared_ptr<ConnectionPool> pool;
  std::string store_id;
  std::filesystem::path data_dir;
  // Where handlers run their database work and anything else that blocks.
  asio::thread_pool* blocking = nullptr;
  // Where the business operations run (the commands and the onboarding):
  // one thread of their own. They run one at a time under the write lock in
  // any case, and the JavaScript engine keeps heaps and caches per thread,
  // so on one thread they exist once and every command reuses them instead
  // of each pool thread growing its own.
  asio::thread_pool engine{1};
  // Where a command's spent engine is destroyed, after the command has let
  // go of its transaction: one thread of its own too, so that the teardown
  // runs beside the next command instead of before it under the write lock.
  asio::thread_pool engine_teardown{1};

  // Serialises every mutating route (first come, first served).
  AsyncMutex write_lock;
  // The commands' commits leave the WAL's checkpoints to the blocking pool,
  // after the write lock (wal_checkpoints.hpp).
  WalCheckpoints wal_checkpoints;
  // Serialises whole logins of all registers.
  AsyncMutex login_lock;
  SessionTable sessions;
  // The process's PIN limiter, shared by logins and the PIN reset.
  PinAttemptLimiter* limiter = &pin_attempt_limiter();

  AsyncMutex pairing_lock;
  PairingState pairing;

  AsyncMutex recovery_lock;
  RecoveryAttempt recovery;
  MakerApi maker_api = default_maker_api();
  // The host's machine identifier (only a digest of it is ever sent).
  std::string machine_id;

  SessionClock::time_point now() const { return sessions.now(); }
  std::filesystem::path certificate_path() const { return data_dir / kStoreCertificateFile; }
};

}  // namespace vpos
