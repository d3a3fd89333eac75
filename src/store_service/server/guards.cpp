#include "store_service/server/guards.hpp"

#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr size_t kCredentialLength = 64;

constexpr const char* kAdminSql =
    "SELECT COUNT(*) FROM employees e JOIN permissions p ON p.key='manage_data' WHERE e.id=$1 AND e.role='admin' "
    "AND e.active=1 AND e.system_access=1 AND e.deleted_at IS NULL AND p.min_role IN "
    "('cashier','supervisor','manager','admin')";

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 || c > 126) && c != '\t') return false;
  return true;
}

template <class... A>
ApiOutcome<int64_t> count_rows(sqlite3* db, std::string_view sql, const A&... args) {
  auto n = sql_int(db, kNoLabel, sql, args...);
  if (!n || !*n) return std::unexpected(store_unavailable());
  return **n;
}

}  // namespace

const std::string* api_header(const HttpRequest& request, std::string_view lower_name) {
  const std::string* v = request.header(lower_name);
  return v && visible_ascii(*v) ? v : nullptr;
}

ApiOutcome<std::string> authorize_register_on(sqlite3* db, const HttpRequest& request) {
  const std::string* value = api_header(request, "authorization");
  if (!value || !value->starts_with(kBearer) || value->size() != kBearer.size() + kCredentialLength)
    return std::unexpected(store_forbidden());
  std::string hash = sha256_hex(std::string_view(*value).substr(kBearer.size()));
  auto row = sql_row(db, kNoLabel, "SELECT id FROM store_registers WHERE credential_hash=$1 AND active=1", hash);
  if (!row) return std::unexpected(store_unavailable());
  if (!*row) return std::unexpected(store_forbidden());
  if (request.from_register) request.from_register();
  return (*row)->text(0);
}

ApiOutcome<std::string> require_main_register_on(sqlite3* db, const HttpRequest& request) {
  auto id = authorize_register_on(db, request);
  if (!id) return id;
  auto n = count_rows(db, "SELECT COUNT(*) FROM store_registers WHERE id=$1 AND active=1 AND is_main=1", *id);
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return std::unexpected(store_forbidden());
  return id;
}

ApiOutcome<bool> check_store_admin_on(sqlite3* db, const std::string& employee_id) {
  auto n = count_rows(db, kAdminSql, employee_id);
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return std::unexpected(store_forbidden());
  return true;
}

ApiOutcome<StoreCaller> session_of_register(StoreServerState& state, const std::string& register_id,
                                            const HttpRequest& request) {
  const std::string* token = api_header(request, "x-vorthane-session");
  if (!token) return std::unexpected(store_forbidden());
  auto now = state.now();
  auto found = state.sessions.with_lock([&](SessionMaps& maps) { return find_session(maps, *token); });
  if (!found) return std::unexpected(store_unavailable());
  const auto& session = *found;
  if (!session || session->register_id != register_id || !(now < session->expires_at))
    return std::unexpected(store_forbidden());
  return StoreCaller{register_id, *token, *session};
}

asio::awaitable<ApiOutcome<std::string>> authorize_register(StoreServerState& state, const HttpRequest& request) {
  co_return co_await with_store_db(state, [&](sqlite3* db) { return authorize_register_on(db, request); });
}

asio::awaitable<ApiOutcome<std::string>> require_main_register(StoreServerState& state, const HttpRequest& request) {
  co_return co_await with_store_db(state, [&](sqlite3* db) { return require_main_register_on(db, request); });
}

asio::awaitable<ApiOutcome<StoreCaller>> require_store_session(StoreServerState& state, const HttpRequest& request) {
  auto id = co_await authorize_register(state, request);
  if (!id) co_return std::unexpected(id.error());
  co_return session_of_register(state, *id, request);
}

asio::awaitable<ApiOutcome<StoreCaller>> require_store_admin(StoreServerState& state, const HttpRequest& request) {
  co_return co_await with_store_db(state, [&](sqlite3* db) -> ApiOutcome<StoreCaller> {
    auto id = authorize_register_on(db, request);
    if (!id) return std::unexpected(id.error());
    auto caller = session_of_register(state, *id, request);
    if (!caller) return caller;
    if (auto admin = check_store_admin_on(db, caller->session.employee_id); !admin)
      return std::unexpected(admin.error());
    if (!recheck_store_session(state.sessions, caller->session_token, caller->session))
      return std::unexpected(store_forbidden());
    return caller;
  });
}

}  // namespace vpos
