// Cashier sign-in at the store: login, logout, identity, and the health
// route that needs no header at all.
//
// A login first ends the register's session, whatever its outcome. PINs are
// checked against every active employee with system access: one match signs
// that employee in; none is a wrong PIN (200, null), counted as a failure by
// the process's PIN limiter, which locks every register's logins after five
// in a row. Two or more mean two employees share the PIN: nobody is signed in
// for either (a PIN must name one person, or sales and voids would be booked
// to whoever sorts first), the register is told so (400 with
// kDuplicatePinsError), and the limiter does not count it, since locking
// every register for the holders of a real PIN would punish the others.
#include <cstdio>
#include <vector>

#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "common/sql_json.hpp"
#include "pin_auth/pin.hpp"
#include "pin_auth/verify_pin_hashes.hpp"
#include "store_service/server/handlers.hpp"
#include "store_service/server/tokens.hpp"

namespace vpos {
namespace {

struct Candidate {
  std::string id;
  std::optional<std::string> pin_hash;
  Result<json> row;
};

ApiOutcome<std::vector<Candidate>> login_candidates(sqlite3* db) {
  auto st = Stmt::prepare(db,
                          "SELECT id,full_name,pin_hash,role,system_access,access_policy,denied_permissions,active,"
                          "created_at,updated_at,deleted_at,is_synced FROM employees WHERE active=1 AND "
                          "system_access=1 AND deleted_at IS NULL ORDER BY id");
  if (!st) return std::unexpected(store_unavailable());
  std::vector<Candidate> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(store_unavailable());
    if (!*row) break;
    out.push_back(Candidate{st->text(0), st->opt_text(2), row_to_json(st->raw())});
  }
  return out;
}

enum class PinMatch { none, one, several };

struct Matched {
  PinMatch kind = PinMatch::none;
  size_t index = 0;
};

// Every candidate is checked, side by side on the cores there are.
Matched match_employee_pin(const std::vector<Candidate>& candidates, const std::string& pin) {
  std::vector<std::string_view> stored;
  stored.reserve(candidates.size());
  for (const Candidate& c : candidates) stored.push_back(c.pin_hash ? std::string_view(*c.pin_hash) : "");
  const std::vector<bool> verified = verify_pin_hashes(pin, stored);
  Matched m;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!verified[i]) continue;
    if (m.kind != PinMatch::none) return Matched{PinMatch::several, 0};
    m = Matched{PinMatch::one, i};
  }
  return m;
}

}  // namespace

Handled handle_health(StoreServerState& s, const HttpRequest&) {
  auto ok = co_await with_store_db(s, [&](sqlite3* db) -> ApiOutcome<bool> {
    if (!sqlite_exec(db, "SELECT 1")) return std::unexpected(store_unavailable());
    return true;
  });
  if (!ok) co_return std::unexpected(ok.error());
  co_return json{{"protocolVersion", 1}, {"ready", true}, {"storeId", s.store_id}};
}

Handled handle_login(StoreServerState& s, const HttpRequest& r, LoginBody body) {
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_secret(text); }
  } wipe_received{body.pin};

  auto register_id = co_await authorize_register(s, r);
  if (!register_id) co_return std::unexpected(register_id.error());

  auto held = co_await s.login_lock.acquire();
  auto generation =
      s.sessions.with_lock([&](SessionMaps& maps) { return revoke_register_sessions(maps, *register_id, s.now()); });
  if (!generation) co_return std::unexpected(store_unavailable());

  auto normalized = normalize_pin(body.pin);
  wipe_secret(body.pin);
  if (!normalized) co_return std::unexpected(store_forbidden());
  struct WipeNormalized {
    std::string& text;
    ~WipeNormalized() { wipe_secret(text); }
  } wipe_normalized{*normalized};

  if (pin_login_locked(*s.limiter, s.now())) co_return std::unexpected(store_forbidden());

  auto candidates = co_await with_store_db(s, [&](sqlite3* db) { return login_candidates(db); });
  if (!candidates) co_return std::unexpected(candidates.error());
  auto match = [&] { return match_employee_pin(*candidates, *normalized); };
  Matched matched = co_await run_blocking(*s.blocking, match);
  wipe_secret(*normalized);

  if (matched.kind == PinMatch::several) {
    std::fprintf(stderr, "Vorthane store server: %s\n", kDuplicatePinsError);
    co_return std::unexpected(StoreApiError{kDuplicatePinsError, 400});
  }
  record_pin_attempt(*s.limiter, matched.kind == PinMatch::one ? PinAttempt::success : PinAttempt::failure, s.now());
  if (matched.kind == PinMatch::none) co_return json(nullptr);

  Candidate& who = (*candidates)[matched.index];
  if (!who.row || !who.row->is_object()) co_return std::unexpected(store_unavailable());
  json employee = std::move(*who.row);
  employee.erase("pin_hash");
  std::string token = new_random_token();
  auto stored = s.sessions.with_lock([&](SessionMaps& maps) {
    auto g = maps.generations.find(*register_id);
    if (g == maps.generations.end() || g->second != *generation) return false;
    maps.sessions[token] = CashierSession{*register_id, who.id, s.now() + kCashierSessionLifetime};
    return true;
  });
  if (!stored) co_return std::unexpected(store_unavailable());
  if (!*stored) co_return std::unexpected(store_forbidden());
  employee["session_token"] = token;
  co_return employee;
}

Handled handle_logout(StoreServerState& s, const HttpRequest& r) {
  auto register_id = co_await authorize_register(s, r);
  if (!register_id) co_return std::unexpected(register_id.error());
  auto revoked =
      s.sessions.with_lock([&](SessionMaps& maps) { return revoke_register_sessions(maps, *register_id, s.now()); });
  if (!revoked) co_return std::unexpected(store_unavailable());
  co_return json(nullptr);
}

Handled handle_identity(StoreServerState& s, const HttpRequest& r) {
  auto caller = co_await require_store_session(s, r);
  if (!caller) co_return std::unexpected(caller.error());
  co_return json{{"id", caller->session.employee_id}};
}

}  // namespace vpos
