/*
 * Looks up, revokes and rechecks cashier sessions in the maps that SessionTable guards. The first
 * two take the maps directly and do no locking, so they belong inside with_lock, as the recheck
 * does it.
 */
#include "store_service/sessions/session_table.hpp"

namespace vpos {

std::optional<CashierSession> find_session(const SessionMaps& maps, std::string_view token) {
  auto it = maps.sessions.find(std::string(token));
  if (it == maps.sessions.end()) return std::nullopt;
  return it->second;
}

uint64_t revoke_register_sessions(SessionMaps& maps, std::string_view register_id, SessionClock::time_point now) {
  std::erase_if(maps.sessions, [&](const auto& entry) {
    return entry.second.register_id == register_id || entry.second.expires_at <= now;
  });
  return ++maps.generations[std::string(register_id)];
}

Result<> recheck_store_session(SessionTable& table, std::string_view token, const CashierSession& seen) {
  // Read before the lock is taken: an exception out of the injected clock inside with_lock would
  // make the table unusable.
  auto now = table.now();
  auto same = table.with_lock([&](SessionMaps& maps) {
    auto current = find_session(maps, token);
    return current && current->register_id == seen.register_id && current->employee_id == seen.employee_id &&
           now < current->expires_at;
  });
  if (!same) return std::unexpected(same.error());
  if (!*same) return fail(kCashierSessionChanged);
  return {};
}

}  // namespace vpos
