// The one native database transaction the standalone UI runs its
// multi-statement writes through.
//
// begin_transaction hands out a token; every later call must present it. The
// transaction owns one connection inside "BEGIN" and holds DbLock exclusively
// until it ends, so native writers (sale, backup, restore, re-encryption,
// exit) wait for it. Bound to a session, it is re-checked around every
// statement and ends when that session is revoked (pos_auth). Its commit
// brings the negative-stock tracker up to date first (negative_stock). Idle
// for 300 s, the watchdog rolls it back.
//
// Lock order: the state's mutex, then DbLock.
//
// Beyond what the UI needs: each call runs exactly one statement, statements
// that would end or restart the transaction (BEGIN, COMMIT, END, ROLLBACK)
// are refused, and when SQLite rolls the transaction back by itself (a
// RAISE(ROLLBACK), an ON CONFLICT ROLLBACK, a full disk) the transaction is
// dead: every later statement and the commit fail until it is rolled back,
// instead of running one by one outside any transaction.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/canonical_json.hpp"
#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "pos_auth/grant.hpp"

namespace vpos {

inline constexpr std::chrono::seconds kTransactionIdleLimit{300};
inline constexpr std::chrono::seconds kWatchdogPeriod{30};

struct ActiveFrontendTransaction {
  std::string token;
  std::optional<std::string> session_token;
  // Declared before the connection so that the connection closes (discarding
  // anything uncommitted) before DbLock is released.
  DbLock::Guard lock_guard;
  SqliteDb connection;
  std::chrono::steady_clock::time_point last_activity;
  bool aborted = false;  // SQLite ended it by itself
};

struct FrontendTransactionState {
  std::mutex mutex;
  std::optional<ActiveFrontendTransaction> active;
  // Monotonic clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // How long a transaction may stay idle; only tests of the whole program
  // shorten it.
  std::chrono::milliseconds idle_limit = kTransactionIdleLimit;
  // Called after every successful commit so a LAN sync round starts at once.
  std::function<void()> notify_lan_sync;
};

// The argument `request` of transaction_execute and transaction_select.
struct TransactionRequest {
  std::string token;
  std::string query;
  json values = json::array();
};
// token (text), query (text) and values (array) are required; other keys are ignored.
Result<TransactionRequest> parse_transaction_request(const json& request);

// Commands. `database_path` is business_database_path's answer.
Result<json> begin_transaction(FrontendTransactionState& state, DbLock& lock, DataAccessGrant& access,
                               const std::optional<std::string>& session_token,
                               const Result<std::filesystem::path>& database_path);
// -> {"rowsAffected": n}
Result<json> transaction_execute(FrontendTransactionState& state, DataAccessGrant& access,
                                 const TransactionRequest& request);
// -> array of row objects
Result<json> transaction_select(FrontendTransactionState& state, DataAccessGrant& access,
                                const TransactionRequest& request);
Result<json> commit_transaction(FrontendTransactionState& state, DataAccessGrant& access, const std::string& token);
Result<json> rollback_transaction(FrontendTransactionState& state, const std::string& token);

// With the state's mutex held: rolls back an active transaction idle for
// the idle limit (300 s) or more at `now`.
bool rollback_if_idle(FrontendTransactionState& locked_state, std::chrono::steady_clock::time_point now);

// Ends the active transaction when it is bound to a session that no longer
// passes require_session (revoked or replaced). Used by sign-in, sign-out and
// restore.
bool rollback_frontend_transaction(FrontendTransactionState& state, DataAccessGrant& access);

// One watchdog tick: rollback_if_idle, logging when it rolled back.
bool abandoned_transaction_watchdog_tick(FrontendTransactionState& state);

// The watchdog loop for a thread of its own: first tick at once, then every
// period (missed ticks are skipped); ends when the state is gone or stop is
// requested.
void abandoned_transaction_watchdog(std::weak_ptr<FrontendTransactionState> state,
                                    std::chrono::milliseconds period = kWatchdogPeriod, std::stop_token stop = {});

}  // namespace vpos
