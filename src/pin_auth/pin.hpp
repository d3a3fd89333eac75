// PIN normalisation, Argon2id hashing and verification, and the login
// lockout shared by every PIN sign-in of this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

inline constexpr const char* kPinFormatError = "PIN must be 4-8 digits";
// A PIN that verifies for two or more employees signs nobody in: it must name
// one person. It is not a wrong PIN and is not counted by the limiter below,
// or its holders would lock every other employee out.
inline constexpr const char* kDuplicatePinsError = "Duplicate PINs are configured for active employees";
// A PIN being given to an employee while another active one holds it.
inline constexpr const char* kPinInUseError = "This PIN is already in use";

// Arabic-Indic (U+0660..U+0669) and Extended Arabic-Indic (U+06F0..U+06F9)
// digits become ASCII digits; nothing else changes and nothing is trimmed.
// The result must be 4 to 8 ASCII digits.
Result<std::string> normalize_pin(std::string_view typed);

// Parameters of every hash this system writes.
inline constexpr uint32_t kPinHashMemoryKiB = 19456;
inline constexpr uint32_t kPinHashIterations = 2;
inline constexpr uint32_t kPinHashLanes = 1;
inline constexpr size_t kPinHashSaltBytes = 16;
inline constexpr size_t kPinHashBytes = 32;

// Ceilings on the cost parameters read back from a stored hash, so that a
// crafted or corrupted row cannot make a login hang or exhaust memory.
// Roomy enough for hashes made with stronger settings than ours.
inline constexpr uint32_t kMaxStoredMemoryKiB = 65536;
inline constexpr uint32_t kMaxStoredIterations = 8;
inline constexpr uint32_t kMaxStoredLanes = 8;
inline constexpr size_t kMaxStoredHashText = 512;

// Native command: normalises the PIN, draws a 16-byte salt from the OS and
// returns the Argon2id PHC string
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>".
// Given the PIN hashes of the other active employees (`held`), it first
// refuses a PIN that any of them verifies, "This PIN is already in use":
// hashes are salted, so only the PIN itself can be compared.
// Failures: "PIN must be 4-8 digits", "This PIN is already in use",
// "Hash PIN: <cause>".
Result<std::string> hash_pin(std::string_view pin, std::span<const std::string> held = {});

// Whether any of `held` (PHC strings) verifies the PIN: "PIN must be 4-8
// digits" for a PIN that does not normalise. The check hash_pin makes first,
// for the store, which is given a PIN to check before its register hashes it.
Result<bool> pin_is_held(std::string_view pin, std::span<const std::string> held);

// Verifications that run side by side (a sign-in checks every employee's
// hash at once), and the memory all Argon2 verifications in flight in this
// process may hold together: each holds its hash's memory cost while it runs.
inline constexpr unsigned kMaxPinCheckWorkers = 8;
inline constexpr uint64_t kPinVerifyMemoryBudgetKiB = uint64_t(kMaxPinCheckWorkers) * kPinHashMemoryKiB;

// True only when `phc` parses as an Argon2 (id, i or d) PHC string within
// the ceilings above and `normalized_pin` recomputes to the same hash under
// the string's own variant, version and parameters. Never fails. Waits while
// the verifications in flight hold too much of kPinVerifyMemoryBudgetKiB to
// add its own (one whose cost alone exceeds the budget runs by itself); its
// memory is mapped for it and handed back to the system as soon as it ends,
// so sign-ins leave nothing resident in the allocator's arenas.
bool verify_pin_hash(std::string_view normalized_pin, std::string_view phc);

// Process-wide count of consecutive failed PIN logins and the lock they set.
// Not persisted: a restart clears it.
struct PinAttemptLimiter {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  uint32_t failures = 0;
  std::optional<Clock::time_point> locked_until;
};

inline constexpr uint32_t kPinFailuresBeforeLock = 5;
inline constexpr std::chrono::seconds kPinLockoutPeriod{300};

// The one limiter of this process, created on first use.
PinAttemptLimiter& pin_attempt_limiter();

enum class PinAttempt { success, failure };

// success: the count and lock clear. failure: the count rises; the fifth
// consecutive failure resets it and locks logins for kPinLockoutPeriod.
void record_pin_attempt(PinAttempt outcome);
void record_pin_attempt(PinAttemptLimiter& limiter, PinAttempt outcome, PinAttemptLimiter::Clock::time_point now);

// True while a lock lies in the future. A lock that has passed is cleared
// together with the count, and logins proceed.
bool pin_login_locked(PinAttemptLimiter& limiter, PinAttemptLimiter::Clock::time_point now);

}  // namespace vpos
