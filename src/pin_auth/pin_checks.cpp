/*
 * Rations the question whether a PIN is taken: admit_pin_check validates the form, consults the
 * lock and counts the check, and hash_pin_for_employee runs it before reading the other employees'
 * hashes and hashing the PIN against them.
 */
#include "pin_auth/pin_checks.hpp"

#include <openssl/crypto.h>

#include "pin_auth/authenticate.hpp"

namespace vpos {

PinAttemptLimiter& pin_check_limiter() {
  static PinAttemptLimiter limiter;
  return limiter;
}

Result<> admit_pin_check(std::string_view pin, PinAttemptLimiter& limiter, PinAttemptLimiter::Clock::time_point now) {
  VPOS_TRY_ASSIGN(auto normalized, normalize_pin(pin));
  OPENSSL_cleanse(normalized.data(), normalized.size());
  if (pin_login_locked(limiter, now)) return fail(kPinChecksLockedError);
  // Counted as a failure whatever the comparison later finds, since a success would clear the
  // count and the lock.
  record_pin_attempt(limiter, PinAttempt::failure, now);
  return {};
}

Result<std::string> hash_pin_for_employee(std::string_view pin, std::string_view except_id,
                                          const BusinessDatabasePath& business_database_path, DbLock& db_lock,
                                          const PinCheckEnvironment& env) {
  PinAttemptLimiter& limiter = env.limiter ? *env.limiter : pin_check_limiter();
  if (auto r = admit_pin_check(pin, limiter, env.now ? env.now() : PinAttemptLimiter::Clock::now()); !r)
    return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto others, pin_hashes_of_others(business_database_path, db_lock, except_id));
  return hash_pin(pin, others);
}

}  // namespace vpos
