// Checks of whether a PIN is already some employee's, made before a PIN is
// given to an employee so that every PIN names one person.
//
// PIN hashes are salted, so a check tries the PIN itself against the hash of
// every employee a PIN signs in: the same search a login makes, with the
// same answer for a hit. The checks therefore pass a limiter as strict as
// the logins' (five in a row, then none for kPinLockoutPeriod), so that
// script in the page cannot search the PINs unslowed and then sign in at the
// first try. It is a limiter of their own: an administrator saving
// employees may be held up, but never locks the staff out of signing in.
// A check has no "success" that clears the count: every check counts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "pin_auth/pin.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

inline constexpr const char* kPinChecksLockedError = "Too many PIN checks; try again in a few minutes";

// The one limiter of PIN checks of this process, created on first use.
PinAttemptLimiter& pin_check_limiter();

// Admits one check of `pin`: "PIN must be 4-8 digits" for a PIN that does
// not normalise (not counted, nothing is compared), kPinChecksLockedError
// while checks are locked; otherwise the check is counted, and the fifth in
// a row locks the ones after it.
Result<> admit_pin_check(std::string_view pin, PinAttemptLimiter& limiter, PinAttemptLimiter::Clock::time_point now);

struct PinCheckEnvironment {
  // Null/empty: the process-wide check limiter and the monotonic clock.
  PinAttemptLimiter* limiter = nullptr;
  std::function<PinAttemptLimiter::Clock::time_point()> now;
};

// The native hash_pin for a PIN given to employee `except_id` (empty: a new
// one): admitted as above, then compared with the other employees' hashes
// from the business database (pin_hashes_of_others), then hashed. Failures:
// admit_pin_check's, the database path's and reading's, hash_pin's.
Result<std::string> hash_pin_for_employee(std::string_view pin, std::string_view except_id,
                                          const BusinessDatabasePath& business_database_path, DbLock& db_lock,
                                          const PinCheckEnvironment& env = {});

}  // namespace vpos
