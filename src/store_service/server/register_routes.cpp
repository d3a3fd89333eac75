// Registers of a running store: the list an administrator sees, and
// enrolment, which makes a new register row and hands back the only copy of
// its credential inside a RegisterConnection. Terminal codes are never given
// twice: the next is one past the highest of any register, active or not,
// and of any receipt prefix already in the sales.
#include <fstream>
#include <sstream>

#include "common/ids.hpp"
#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "common/time.hpp"
#include "store_service/protocol/socket_address.hpp"
#include "store_service/server/api_transaction.hpp"
#include "store_service/server/handlers.hpp"
#include "store_service/server/tokens.hpp"

namespace vpos {
namespace {

// Counted in bytes of the name as it was sent, before trimming: 98 letters with three spaces
// around them make 101 and are refused.
constexpr size_t kMaxRegisterName = 100;
// The highest code a register can get. Receipt numbers carry the code above their last six digits,
// as the query in enroll_register reads them.
constexpr int64_t kMaxTerminalCode = 9999;
constexpr const char* kEnrollFields = "Register name and store IP:port are required";

}  // namespace

ApiOutcome<std::string> read_store_certificate(const StoreServerState& s) {
  std::ifstream in(s.certificate_path(), std::ios::binary);
  if (!in) return std::unexpected(store_unavailable());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(store_unavailable());
  return text.str();
}

// Only active registers are listed, the main one first and the rest by code. A step that fails
// midway drops the rows gathered so far and answers unavailable, so a short list is never passed
// off as the whole one.
Handled handle_list_registers(StoreServerState& s, const HttpRequest& r) {
  auto admin = co_await require_store_admin(s, r);
  if (!admin) co_return std::unexpected(admin.error());
  co_return co_await with_store_db(s, [&](sqlite3* db) -> ApiResult {
    auto st = Stmt::prepare(db,
                            "SELECT id,name,terminal_code FROM store_registers WHERE active=1 "
                            "ORDER BY is_main DESC, terminal_code");
    if (!st) return std::unexpected(store_unavailable());
    json out = json::array();
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(store_unavailable());
      if (!*row) break;
      out.push_back({{"id", st->text(0)}, {"name", st->text(1)}, {"terminal_code", st->int64(2)}});
    }
    return out;
  });
}

// Cheap checks of session and input come first, without the lock. What depends on stored data (the
// administrator right, the next code) is read under the write lock, in the transaction that
// inserts the row.
asio::awaitable<ApiOutcome<RegisterConnection>> enroll_register(StoreServerState& s, const HttpRequest& r,
                                                                const EnrollBody& body) {
  auto caller = co_await require_store_session(s, r);
  if (!caller) co_return std::unexpected(caller.error());
  const std::string name = std::string(trim_white_space(body.name));
  // Emptiness is judged on the trimmed name, so a name of spaces is refused. The device id may be
  // left out, but one that is given must be a UUID.
  if (name.empty() || body.name.size() > kMaxRegisterName || !parse_socket_address(body.endpoint) ||
      (body.device_id && !is_uuid_text(*body.device_id)))
    co_return std::unexpected(StoreApiError{kEnrollFields, 400});

  // Held until the coroutine ends. Two enrolments that got past this together could read the same
  // highest code and both take the next.
  auto held = co_await s.write_lock.acquire();
  co_return co_await with_store_db(s, [&](sqlite3* db) -> ApiOutcome<RegisterConnection> {
    return in_store_transaction<RegisterConnection>(db, [&]() -> ApiOutcome<RegisterConnection> {
      if (!touch_store_register(db, caller->register_id)) return std::unexpected(store_unavailable());
      // The session check above proves only a signed-in cashier; the administrator right is looked
      // up here, after the wait for the lock.
      if (auto admin = check_store_admin_on(db, caller->session.employee_id); !admin)
        return std::unexpected(admin.error());
      // With registers up to 3 and a highest receipt of 5000123, the sales give 5000123 / 1000000
      // = 5, so the next code is 6. COALESCE is needed because the two-argument MAX is NULL when
      // either side is; with both tables empty the result is 1.
      auto next = sqlite_query_int(db,
                                   "SELECT MAX(COALESCE((SELECT MAX(terminal_code) FROM store_registers),0),"
                                   "COALESCE((SELECT MAX(receipt_no / 1000000) FROM sales),0))+1");
      // Once 9999 has been used the next would be 10000, and enrolment stops here, even if lower
      // codes are free.
      if (!next || !*next || **next > kMaxTerminalCode) return std::unexpected(store_unavailable());
      auto certificate = read_store_certificate(s);
      if (!certificate) return std::unexpected(certificate.error());

      RegisterConnection record{s.store_id,         new_record_id(),         body.device_id.value_or(new_record_id()),
                                new_random_token(), std::move(*certificate), body.endpoint};
      const std::string stamp = format_rfc3339_offset(std::chrono::system_clock::now());
      // Only the hash of the credential is stored, so the record returned below cannot be rebuilt
      // from the database later.
      if (!sql_run(db, kNoLabel,
                   "INSERT INTO store_registers(id,device_id,name,terminal_code,credential_hash,"
                   "created_at,updated_at) VALUES($1,$2,$3,$4,$5,$6,$6)",
                   record.register_id, record.device_id, name, **next, credential_hash(record.credential), stamp))
        return std::unexpected(store_unavailable());
      // Asked last because the session may have ended during the wait or the work above; the
      // caller then gets a refusal and no credential.
      if (!recheck_store_session(s.sessions, caller->session_token, caller->session))
        return std::unexpected(store_forbidden());
      return record;
    });
  });
}

Handled handle_enroll(StoreServerState& s, const HttpRequest& r, EnrollBody body) {
  auto record = co_await enroll_register(s, r, body);
  if (!record) co_return std::unexpected(record.error());
  co_return register_connection_json(*record);
}

}  // namespace vpos
