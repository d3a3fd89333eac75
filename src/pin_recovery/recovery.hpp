// Administrator PIN recovery: an administrator who has forgotten the PIN sets
// a new one without signing in, proven by a one-time code that the maker's
// recovery service mails to the shop's recovery address (setting
// `admin_email`). Recovery always resets the PIN of the recovery owner, the
// first active administrator, whoever asks.
//
// Three steps, each one call of the recovery service:
//   request_recovery_code  POST /api/pos/auth/forgot-pin    {email, hwid, challenge}
//   verify_recovery_code   POST /api/pos/auth/verify-reset  {hwid, email, otp, challenge}
//   reset_admin_pin        POST /api/pos/auth/consume-reset {hwid, reset_token, challenge}
//
// These are the steps alone: the caller serialises them on its one attempt
// (held from a step's start to its end, the service call included), owns the
// database locking (RecoveryDatabase) and does what a committed reset must
// end (RecoveryEnvironment::after_reset). The desktop runs them on its local
// database (recovery_commands.hpp); the store server runs the same steps on
// its pool, attempt and write lock.
//
// Invariants:
// - the host machine identifier never leaves: `hwid` is recovery_hwid(), a
//   domain-separated digest of it, the same in every call;
// - a wrong address at request time answers exactly as a right one and
//   contacts nobody;
// - a reset token is taken out of the attempt before it is sent, so it serves
//   one consume call at most;
// - the database changes only in the reset's one write transaction, which
//   repeats every check its earlier reads made;
// - no database lock is held while a PIN is hashed or a service is called.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin_api/api_client.hpp"
#include "common/error.hpp"

namespace vpos {

inline constexpr const char* kRequestNewCode = "Request a new code for the startup email";
inline constexpr const char* kRecoveryOwnerChanged = "Recovery owner changed; request a new code";

// The address and administrator a recovery resets.
struct RecoveryOwner {
  std::string email;     // `admin_email`, trimmed and lower-cased
  std::string admin_id;  // first active administrator with system access, by created_at then id
};

// The one pending recovery of a process (or of a store). Memory only.
struct RecoveryAttempt {
  std::string email;
  std::string admin_id;
  std::string challenge;  // 64 lower-case hex digits; empty: no attempt
  std::optional<std::string> reset_token;

  bool exists() const { return !challenge.empty(); }
};

struct ForgotPinResp {
  std::uint64_t expires_in_minutes = 10;
  std::optional<std::string> reason;  // set when the service declined to send a code
};

struct VerifyResetResp {
  std::string reset_token;
};

// Where the steps reach their database. Each function opens a connection,
// runs `body` on it and closes it; a failure to open is "<open_label>: " and
// the cause, and the caller's own refusals (no database on this PC) pass
// through as they are.
//   read:  while no writer can change the database;
//   write: as the only writer. The steps begin and commit the transaction.
using RecoveryDatabaseBody = std::function<Result<>(sqlite3*)>;
struct RecoveryDatabase {
  std::function<Result<>(std::string_view open_label, const RecoveryDatabaseBody& body)> read;
  std::function<Result<>(std::string_view open_label, const RecoveryDatabaseBody& body)> write;
};

struct RecoveryEnvironment {
  RecoveryDatabase database;
  MakerApi api;
  // The raw host machine identifier; only recovery_hwid() of it is sent.
  std::string machine_id;
  // Runs after the reset has committed: lift the PIN lockout, end sessions,
  // wake synchronisation. Its failure is the step's failure (the new PIN
  // stays committed).
  std::function<Result<>()> after_reset;
};

// Trimmed of ASCII white space and ASCII lower-cased.
std::string normalize_recovery_email(std::string_view email);

// Reads `admin_email` and the first administrator. Failures: "Read recovery
// email: ...", "No startup recovery email configured", "Find administrator:
// ...", "No administrator account on this terminal".
Result<RecoveryOwner> read_recovery_owner(sqlite3* db);

bool recovery_owner_differs(const RecoveryOwner& a, const RecoveryOwner& b);

// Succeeds only when an attempt exists for this address (normalised).
Result<> check_recovery_email(const RecoveryAttempt& attempt, std::string_view email);

void clear_recovery_attempt(RecoveryAttempt& attempt);

// The `hwid` of every recovery call: the lower-case hex SHA-256 of a label of
// its own and the machine identifier. "Could not read this machine's UID"
// when the identifier is shorter than 8 characters.
Result<std::string> recovery_hwid(std::string_view machine_id);

// Step 1. Clears the attempt; for the owner's address asks the service for a
// code and, unless it declines with a reason, records the attempt.
Result<ForgotPinResp> request_recovery_code(RecoveryAttempt& attempt, const RecoveryEnvironment& env,
                                            std::string_view email);

// Step 2. Exchanges the code for a reset token kept in the attempt.
Result<VerifyResetResp> verify_recovery_code(RecoveryAttempt& attempt, const RecoveryEnvironment& env,
                                             std::string_view email, std::string_view otp);

// Step 3. Checks the new PIN, consumes the token at the service, then writes
// the owner's new PIN hash, its sync outbox row and an audit row in one
// transaction, and runs after_reset.
Result<> reset_admin_pin(RecoveryAttempt& attempt, const RecoveryEnvironment& env, std::string_view reset_token,
                         std::string_view new_pin);

}  // namespace vpos
