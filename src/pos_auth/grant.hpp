// The desktop's single signed-in session and the guard every privileged
// native command passes.
//
// DataAccessGrant is one managed state per process, created empty by the
// shell. Its mutex is a plain lock held only while a value is read or written.
// The generation counter moves on every login attempt, revoke, restore and
// PIN reset; a login that queried the database compares it before opening the
// session, so an overlapping change always wins over a stale login.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

inline constexpr const char* kAuthStateUnavailable = "Authentication state unavailable";
inline constexpr const char* kSessionRequired = "Authenticated session required";

struct SessionIdentity {
  std::string employee_id;
  std::string role;  // as it was at login; never re-read while the session lasts
  std::string session_token;
};

struct DataAccessGrant {
  std::mutex mutex;
  std::optional<SessionIdentity> session;
  uint64_t generation = 0;
};

// Ends a frontend transaction whose bound session no longer passes
// require_session. Supplied by the caller (the frontend-transaction module
// owns the state); an empty function does nothing.
using RollbackFrontendTransaction = std::function<void()>;

// 16 bytes from the operating system's random source in unpadded standard
// Base64: 22 characters.
Result<std::string> new_session_token();

// Empties the session, adds 1 to the generation and returns the new value.
Result<uint64_t> begin_authentication(DataAccessGrant& grant);

// Empties the session and adds 1 to the generation; does nothing when the
// grant cannot be locked.
void invalidate_data_access_grants(DataAccessGrant& grant);

// Opens a session for the employee with a new token, only when the
// generation still equals `expected_generation` (nothing ran since the
// caller's begin_authentication); fails with "Authentication context changed"
// otherwise. Returns the new token.
Result<std::string> open_session_if_current(DataAccessGrant& grant, uint64_t expected_generation,
                                            const std::string& employee_id, const std::string& role);

// The session guard: a copy of the current identity when `token` is present,
// non-empty and byte-for-byte equal to the open session's token.
Result<SessionIdentity> require_session(DataAccessGrant& grant, const std::optional<std::string>& token);
Result<> check_session(DataAccessGrant& grant, const std::optional<std::string>& token);

// Native command: no arguments, no session needed. Ends the session and then
// lets the frontend transaction of that session roll back. Replies null.
Result<json> revoke_data_access(DataAccessGrant& dataAccess,
                                const RollbackFrontendTransaction& rollback_frontend_transaction);

}  // namespace vpos
