/*
 * Keeps the one open session and its generation counter behind a mutex. A login takes a number
 * from begin_authentication and later hands it to open_session_if_current, which opens the session
 * only if the counter has not moved in between. The guards compare a caller's token with the
 * stored one under the same mutex.
 */
#include "pos_auth/grant.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/os_random.hpp"

namespace vpos {

namespace {

// std::mutex::lock reports an unusable lock by throwing; that is the only way
// the grant can become unusable here.
template <class F>
auto with_grant(DataAccessGrant& grant, F&& f) -> std::optional<decltype(f())> {
  // An empty optional means the lock failed, while a refusal by `f` itself travels inside the
  // value. `f` must not call with_grant on the same grant, since std::mutex is not recursive.
  try {
    std::lock_guard lock(grant.mutex);
    return f();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string base64_unpadded(const unsigned char* data, size_t len) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, written as four characters of six bits each: 77, 97, 110 become
  // "TWFu".
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A 16-byte token ends here: five full groups give 20 characters and the last byte two more. The
  // missing low bits are zero, so 255 becomes "/w".
  if (len - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (len - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

Result<std::string> new_session_token() {
  unsigned char bytes[16];
  if (auto r = fill_os_random(bytes, sizeof bytes); !r) return wrap("Create session token", r.error());
  return base64_unpadded(bytes, sizeof bytes);
}

Result<uint64_t> begin_authentication(DataAccessGrant& grant) {
  auto g = with_grant(grant, [&] {
    // If two logins overlap and draw 5 and 6, the one holding 5 is refused later, whichever
    // finishes first.
    grant.generation += 1;
    grant.session.reset();
    return grant.generation;
  });
  if (!g) return fail(kAuthStateUnavailable);
  return *g;
}

void invalidate_data_access_grants(DataAccessGrant& grant) {
  with_grant(grant, [&] {
    grant.generation += 1;
    grant.session.reset();
    // with_grant wraps the result in std::optional, which cannot hold void, so the lambda returns
    // a dummy value.
    return true;
  });
}

Result<std::string> open_session_if_current(DataAccessGrant& grant, uint64_t expected_generation,
                                            const std::string& employee_id, const std::string& role) {
  // Drawn before taking the lock so the lock is held only for the swap.
  auto token = new_session_token();
  auto outcome = with_grant(grant, [&]() -> Result<std::string> {
    if (grant.generation != expected_generation) return fail("Authentication context changed");
    // Reported only after the generation check, so a stale login reads as a changed context even
    // if drawing the token failed too.
    if (!token) return std::unexpected(token.error());
    grant.session = SessionIdentity{employee_id, role, *token};
    return *token;
  });
  if (!outcome) return fail(kAuthStateUnavailable);
  return std::move(*outcome);
}

Result<SessionIdentity> require_session(DataAccessGrant& grant, const std::optional<std::string>& token) {
  auto outcome = with_grant(grant, [&]() -> Result<SessionIdentity> {
    // All causes share one text, so the caller cannot tell a wrong token from an ended session.
    if (!token || token->empty() || !grant.session || grant.session->session_token != *token)
      return fail(kSessionRequired);
    return *grant.session;
  });
  if (!outcome) return fail(kAuthStateUnavailable);
  return std::move(*outcome);
}

Result<> check_session(DataAccessGrant& grant, const std::optional<std::string>& token) {
  VPOS_TRY(require_session(grant, token));
  return {};
}

Result<json> revoke_data_access(DataAccessGrant& dataAccess,
                                const RollbackFrontendTransaction& rollback_frontend_transaction) {
  // The session ends first and the mutex is free again before the callback runs, so the callback
  // already finds the old token refused.
  invalidate_data_access_grants(dataAccess);
  if (rollback_frontend_transaction) rollback_frontend_transaction();
  return json(nullptr);
}

}  // namespace vpos
