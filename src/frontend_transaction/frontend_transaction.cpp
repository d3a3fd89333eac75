#include "frontend_transaction/frontend_transaction.hpp"

#include <cctype>
#include <thread>

#include "common/background_tasks.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/page_sql.hpp"
#include "db_crypto/connect.hpp"
#include "common/sql_json.hpp"
#include "negative_stock/negative_stock.hpp"

namespace vpos {
namespace {

constexpr const char* kNotActive = "Database transaction is not active";
constexpr const char* kMismatch = "Database transaction token mismatch";
constexpr const char* kAborted = "Database transaction was rolled back by the database; roll it back and start again";

using Clock = std::chrono::steady_clock;

Result<> check_transaction_session(const ActiveFrontendTransaction& tx, DataAccessGrant& access) {
  if (!tx.session_token) return {};
  return check_session(access, tx.session_token);
}

Result<ActiveFrontendTransaction*> find(FrontendTransactionState& state, const std::string& token) {
  if (!state.active) return fail(kNotActive);
  if (state.active->token != token) return fail(kMismatch);
  return &*state.active;
}

std::string keyword_at(std::string_view s, size_t& i) {
  i = skip_sql_blank(s, i);
  std::string w;
  while (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_'))
    w += char(std::toupper(static_cast<unsigned char>(s[i++])));
  return w;
}

// BEGIN, COMMIT, END and ROLLBACK (but not ROLLBACK TO a savepoint) would end
// or restart the transaction the token stands for.
bool ends_transaction(std::string_view sql) {
  size_t i = 0;
  std::string w = keyword_at(sql, i);
  if (w == "BEGIN" || w == "COMMIT" || w == "END") return true;
  if (w != "ROLLBACK") return false;
  std::string next = keyword_at(sql, i);
  if (next == "TRANSACTION") next = keyword_at(sql, i);
  return next != "TO";
}

struct Prepared {
  SqliteStmtPtr stmt;
};

// Exactly one statement, bound; the error is the statement's cause.
Result<Prepared> prepare_one(sqlite3* db, const TransactionRequest& req) {
  auto stmt = prepare_single_statement(db, req.query);
  if (!stmt) return page_sql_refused(db) ? fail(kPageSqlRefused) : std::unexpected(stmt.error());
  if (ends_transaction(req.query)) return fail("transaction control statements are not allowed");
  if (auto r = bind_json_values(stmt->get(), req.values); !r) return std::unexpected(r.error());
  return Prepared{std::move(*stmt)};
}

// Drops the transaction, rolling back first unless SQLite already did.
void end_active(FrontendTransactionState& state) {
  if (!state.active) return;
  if (!state.active->aborted && !sqlite3_get_autocommit(state.active->connection.get()))
    (void)sqlite_exec(state.active->connection.get(), "ROLLBACK");
  state.active.reset();
}

template <class Run>
Result<json> run_statement(FrontendTransactionState& state, DataAccessGrant& access, const TransactionRequest& req,
                           Run&& run) {
  std::lock_guard l(state.mutex);
  auto tx = find(state, req.token);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = check_transaction_session(**tx, access); !r) return std::unexpected(r.error());
  if ((*tx)->aborted) return fail(kAborted);
  sqlite3* db = (*tx)->connection.get();
  Result<json> outcome = run(db);
  if (sqlite3_get_autocommit(db)) (*tx)->aborted = true;
  if (auto r = check_transaction_session(**tx, access); !r) return std::unexpected(r.error());
  (*tx)->last_activity = state.now();
  return outcome;
}

}  // namespace

Result<TransactionRequest> parse_transaction_request(const json& request) {
  if (!request.is_object()) return fail("Invalid transaction request");
  auto t = request.find("token"), q = request.find("query"), v = request.find("values");
  if (t == request.end() || !t->is_string() || q == request.end() || !q->is_string() || v == request.end() ||
      !v->is_array())
    return fail("Invalid transaction request");
  return TransactionRequest{t->get<std::string>(), q->get<std::string>(), *v};
}

Result<json> begin_transaction(FrontendTransactionState& state, DbLock& lock, DataAccessGrant& access,
                               const std::optional<std::string>& session_token,
                               const Result<std::filesystem::path>& database_path) {
  if (session_token)
    if (auto r = check_session(access, session_token); !r) return std::unexpected(r.error());
  std::lock_guard l(state.mutex);
  rollback_if_idle(state, state.now());
  if (state.active) return fail("Another database transaction is already in progress");
  ActiveFrontendTransaction tx;
  tx.lock_guard = lock.write();
  if (!database_path) return std::unexpected(database_path.error());
  auto db = sqlite_connect(*database_path);
  if (!db) return fail("Open transaction connection: " + db.error().message);
  tx.connection = std::move(*db);
  // The page's own SQL runs here, confined as on the SQL facility's
  // connections; the commit's native statements need nothing it refuses.
  confine_page_sql(tx.connection.get());
  if (auto r = sqlite_exec(tx.connection.get(), "BEGIN"); !r) return fail("Start transaction: " + r.error().message);
  if (session_token)
    if (auto r = check_session(access, session_token); !r) return std::unexpected(r.error());
  tx.token = new_record_id();
  tx.session_token = session_token;
  tx.last_activity = state.now();
  std::string token = tx.token;
  state.active = std::move(tx);
  return json(token);
}

Result<json> transaction_execute(FrontendTransactionState& state, DataAccessGrant& access,
                                 const TransactionRequest& request) {
  return run_statement(state, access, request, [&](sqlite3* db) -> Result<json> {
    auto p = prepare_one(db, request);
    if (!p) return fail("Execute transaction query: " + p.error().message);
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE,
    // so a statement that changed nothing must not report an earlier count.
    sqlite3_int64 before = sqlite3_total_changes64(db);
    int rc;
    while ((rc = sqlite3_step(p->stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(std::string("Execute transaction query: ") + sqlite3_errmsg(db));
    uint64_t changed = sqlite3_total_changes64(db) == before ? 0 : uint64_t(sqlite3_changes64(db));
    return json{{"rowsAffected", changed}};
  });
}

Result<json> transaction_select(FrontendTransactionState& state, DataAccessGrant& access,
                                const TransactionRequest& request) {
  return run_statement(state, access, request, [&](sqlite3* db) -> Result<json> {
    auto p = prepare_one(db, request);
    if (!p) return fail("Select transaction query: " + p.error().message);
    auto rows = collect_rows(db, p->stmt.get());
    if (rows.step_error) return fail("Select transaction query: " + rows.step_error->message);
    if (rows.conversion_error) return std::unexpected(*rows.conversion_error);
    return std::move(rows.rows);
  });
}

Result<json> commit_transaction(FrontendTransactionState& state, DataAccessGrant& access, const std::string& token) {
  std::function<void()> notify;
  {
    std::lock_guard l(state.mutex);
    auto tx = find(state, token);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = check_transaction_session(**tx, access); !r) return std::unexpected(r.error());
    if ((*tx)->aborted) return fail(kAborted);
    sqlite3* db = (*tx)->connection.get();
    auto tracked = recompute_negative_stock(db);
    if (sqlite3_get_autocommit(db)) (*tx)->aborted = true;
    if (!tracked) return std::unexpected(tracked.error());
    if ((*tx)->aborted) return fail(kAborted);
    if (auto r = check_transaction_session(**tx, access); !r) return std::unexpected(r.error());
    if (auto r = sqlite_exec(db, "COMMIT"); !r) {
      if (sqlite3_get_autocommit(db)) (*tx)->aborted = true;
      return fail("Commit transaction: " + r.error().message);
    }
    state.active.reset();
    notify = state.notify_lan_sync;
  }
  if (notify) notify();
  return json(nullptr);
}

Result<json> rollback_transaction(FrontendTransactionState& state, const std::string& token) {
  std::lock_guard l(state.mutex);
  auto tx = find(state, token);
  if (!tx) return std::unexpected(tx.error());
  Result<> r;
  if (!(*tx)->aborted) r = sqlite_exec((*tx)->connection.get(), "ROLLBACK");
  state.active.reset();
  if (!r) return fail("Rollback transaction: " + r.error().message);
  return json(nullptr);
}

bool rollback_if_idle(FrontendTransactionState& state, Clock::time_point now) {
  if (!state.active || now - state.active->last_activity < state.idle_limit) return false;
  end_active(state);
  return true;
}

bool rollback_frontend_transaction(FrontendTransactionState& state, DataAccessGrant& access) {
  std::lock_guard l(state.mutex);
  if (!state.active || !state.active->session_token) return false;
  if (check_transaction_session(*state.active, access)) return false;
  end_active(state);
  return true;
}

bool abandoned_transaction_watchdog_tick(FrontendTransactionState& state) {
  std::lock_guard l(state.mutex);
  bool rolled = rollback_if_idle(state, state.now());
  if (rolled) logger("app_lib::frontend_transaction")->warn("Rolled back an abandoned frontend database transaction");
  return rolled;
}

void abandoned_transaction_watchdog(std::weak_ptr<FrontendTransactionState> weak, std::chrono::milliseconds period,
                                    std::stop_token stop) {
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    {
      auto state = weak.lock();
      if (!state) return;
      abandoned_transaction_watchdog_tick(*state);
    }
    next += period;
    auto now = Clock::now();
    if (next < now) next = now + period;  // skip missed ticks
    // Sleep in short steps so the loop ends soon after the state is gone.
    while (Clock::now() < next) {
      if (weak.expired()) return;
      if (wait_or_stopped(stop, std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(200)))) return;
    }
  }
}

}  // namespace vpos
