// What a register reads before any cashier signs in (permissions, receipt
// settings, the scan catalogue), its start-up call, and the store's
// onboarding: the one way a store without employees gets its first
// administrator. All need the register credential only.
#include "common/ids.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "db_crypto/crypto.hpp"
#include "common/sql_json.hpp"
#include "pin_auth/pin.hpp"
#include "store_service/engine/domain_runtime.hpp"
#include "store_service/server/api_transaction.hpp"
#include "store_service/server/handlers.hpp"

namespace vpos {
namespace {

// Counted in bytes on the names as sent, before trimming.
constexpr size_t kMaxOnboardingName = 200;
// Also the answer when a name is too long.
constexpr const char* kNamesRequired = "Store and administrator names are required";

// Every row of a two-text-column query, or 503.
ApiOutcome<std::vector<std::pair<std::string, std::string>>> text_pairs(sqlite3* db, std::string_view sql) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(store_unavailable());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = st->step();
    // The outer result tells a failed step, the inner value whether there is a row. Rows gathered
    // before a failure are dropped, so a partial list is not passed off as the whole.
    if (!row) return std::unexpected(store_unavailable());
    if (!*row) break;
    // A NULL or a number in either column fails the whole read instead of being converted or
    // skipped.
    if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT || sqlite3_column_type(st->raw(), 1) != SQLITE_TEXT)
      return std::unexpected(store_unavailable());
    out.emplace_back(st->text(0), st->text(1));
  }
  return out;
}

ApiOutcome<json> all_rows(sqlite3* db, std::string_view sql) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(store_unavailable());
  CollectedRows rows = collect_rows(db, st->raw());
  // A row that could not be stepped to or converted voids the full list, so a catalogue with gaps
  // is not sent.
  if (rows.step_error || rows.conversion_error) return std::unexpected(store_unavailable());
  return std::move(rows.rows);
}

}  // namespace

Handled handle_permissions(StoreServerState& s, const HttpRequest& r) {
  co_return co_await with_store_db(s, [&](sqlite3* db) -> ApiResult {
    // The credential is checked on the same connection that the read then uses.
    if (auto reg = authorize_register_on(db, r); !reg) return std::unexpected(reg.error());
    auto rows = text_pairs(db, "SELECT key,min_role FROM permissions");
    if (!rows) return std::unexpected(rows.error());
    json out = json::array();
    for (auto& [key, role] : *rows) out.push_back({{"key", key}, {"min_role", role}});
    return out;
  });
}

Handled handle_settings(StoreServerState& s, const HttpRequest& r) {
  co_return co_await with_store_db(s, [&](sqlite3* db) -> ApiResult {
    if (auto reg = authorize_register_on(db, r); !reg) return std::unexpected(reg.error());
    // Only these keys leave the store by this route; other settings stay behind. A setting without
    // a row is simply absent from the answer, not null.
    auto rows = text_pairs(db,
                           "SELECT key,value FROM settings WHERE key IN ('store_name','store_address','tax_id',"
                           "'receipt_footer','receipt_logo','allow_negative_stock')");
    if (!rows) return std::unexpected(rows.error());
    json out = json::object();
    for (auto& [key, value] : *rows) out[key] = value;
    return out;
  });
}

Handled handle_catalog(StoreServerState& s, const HttpRequest& r) {
  co_return co_await with_store_db(s, [&](sqlite3* db) -> ApiResult {
    if (auto reg = authorize_register_on(db, r); !reg) return std::unexpected(reg.error());
    // One read transaction, so both lists show the same moment.
    return in_store_transaction<json>(db, [&]() -> ApiResult {
      auto products = all_rows(db,
                               "SELECT id,sku,barcode,scale_prefix,scale_code,title,cost_price,selling_price,"
                               "tax_rate_bp,stock_qty_milli,unit,is_scale_item FROM products WHERE deleted_at IS NULL "
                               "AND active=1");
      if (!products) return std::unexpected(products.error());
      // Barcodes are not filtered by their product, so an alias may name a product that is
      // inactive or deleted and missing from the first list.
      auto aliases = all_rows(db, "SELECT product_id,barcode FROM product_barcodes WHERE deleted_at IS NULL");
      if (!aliases) return std::unexpected(aliases.error());
      return json{{"products", std::move(*products)}, {"aliases", std::move(*aliases)}};
    });
  });
}

// The first check turns an unknown register away before it queues for the write lock. The second
// repeats it on the writing connection, since the register's standing may have changed during the
// wait.
Handled handle_startup(StoreServerState& s, const HttpRequest& r) {
  auto first = co_await authorize_register(s, r);
  if (!first) co_return std::unexpected(first.error());
  auto held = co_await s.write_lock.acquire();
  co_return co_await with_store_db(s, [&](sqlite3* db) -> ApiResult {
    auto reg = authorize_register_on(db, r);
    if (!reg) return std::unexpected(reg.error());
    // Covers the drafts of all this register's shifts, open ones included, and leaves those of
    // other registers alone. Having none is no error.
    auto st = Stmt::prepare(db,
                            "DELETE FROM active_cart_drafts WHERE shift_id IN (SELECT id FROM shifts WHERE "
                            "terminal_id=$1)");
    if (!st || !st->bind_all(*reg).run()) return std::unexpected(store_unavailable());
    return json{{"ok", true}};
  });
}

// True only while the employees table has no row at all. The answer may be outdated by the time it
// is used, so handle_onboard counts again inside its own transaction.
Handled handle_onboarding_status(StoreServerState& s, const HttpRequest& r) {
  co_return co_await with_store_db(s, [&](sqlite3* db) -> ApiResult {
    if (auto reg = authorize_register_on(db, r); !reg) return std::unexpected(reg.error());
    auto n = sqlite_query_int(db, "SELECT COUNT(*) FROM employees");
    if (!n) return std::unexpected(store_unavailable());
    return json{{"required", n->value_or(0) == 0}};
  });
}

Handled handle_onboard(StoreServerState& s, const HttpRequest& r, OnboardBody body) {
  // Clears the PIN on every way out, including the early refusals before it is hashed.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_secret(text); }
  } wipe_pin{body.pin};

  auto first = co_await authorize_register(s, r);
  if (!first) co_return std::unexpected(first.error());
  std::string store_name = std::string(trim_white_space(body.store_name));
  std::string admin_name = std::string(trim_white_space(body.admin_name));
  if (store_name.empty() || admin_name.empty() || body.store_name.size() > kMaxOnboardingName ||
      body.admin_name.size() > kMaxOnboardingName)
    co_return std::unexpected(StoreApiError{kNamesRequired, 400});
  // Hashing runs on the blocking pool so that it does not hold up the thread serving requests, and
  // before the write lock is taken, so other writers do not wait for it.
  auto hash = [&] { return hash_pin(body.pin); };
  Result<std::string> pin_hash = co_await run_blocking(*s.blocking, hash);
  wipe_secret(body.pin);
  // The hashing error's own text goes back with 400, as a PIN it refuses is the caller's to
  // correct.
  if (!pin_hash) co_return std::unexpected(StoreApiError{pin_hash.error().message, 400});

  // The engine's arguments. machineUid is sent empty, as the desktop's first
  // run sends it: the setting it fills is read by nothing, and the machine
  // identifier is the secret of every store file, which must not travel in
  // pos.db, its snapshots or backups.
  json setup = {{"storeName", store_name},
                {"adminName", admin_name},
                {"adminEmail", std::string(trim_white_space(body.admin_email))},
                {"pinHash", *pin_hash},
                {"machineUid", ""}};
  CommandRequest request{new_record_id(), "$bootstrap", json::array({std::move(setup)})};
  // Nobody can be signed in yet, so the command runs with no employee, no shift and an empty
  // permission list.
  const json context = {{"employee", nullptr}, {"shiftId", nullptr}, {"permissions", json::array()}};

  // Stays held in the coroutine until the engine work below has ended, which also keeps the locals
  // that the lambda captures by reference alive.
  auto held = co_await s.write_lock.acquire();
  co_return co_await run_blocking(s.engine, [&]() -> ApiResult {
    auto conn = s.pool->acquire();
    if (!conn) return std::unexpected(store_unavailable());
    // Checked again because hashing and waiting for the lock may have taken a while since the
    // first check.
    if (auto reg = authorize_register_on(conn->get(), r); !reg) return std::unexpected(reg.error());
    StatementCache& cache = conn->statements();
    StatementCache::ResetGuard reset{cache};
    auto begun = StoreTransaction::begin(cache);
    if (!begun) return std::unexpected(store_unavailable());
    StoreTransaction tx = std::move(*begun);
    // A writer from the first statement on: no other writer between the
    // check and the creation.
    if (!sqlite_exec(conn->get(), "UPDATE settings SET value=value WHERE key='store_id'"))
      return std::unexpected(store_unavailable());
    // Of two onboarding calls at the same time, the second counts the first one's administrator
    // here and is refused, although both may have been told that onboarding is required.
    auto employees = sqlite_query_int(conn->get(), "SELECT COUNT(*) FROM employees");
    if (!employees) return std::unexpected(store_unavailable());
    if (employees->value_or(0) != 0) return std::unexpected(store_forbidden());

    cache.reset_all();
    // The engine works inside this same transaction through the shared handle. It has to be taken
    // back before the commit, and if that fails the call ends without committing.
    SharedTransactionHandle shared = share_transaction(std::move(tx));
    Result<std::string> outcome = run_domain_runtime(context, DomainHost{shared, {}}, request);
    auto reclaimed = reclaim_transaction(std::move(shared));
    if (!reclaimed) return std::unexpected(store_unavailable());
    tx = std::move(*reclaimed);
    // SQLite can roll a transaction back by itself, for example on a full disk. The engine's
    // success then counts for nothing, so both are tested.
    if (!outcome || tx.ended_by_database()) return std::unexpected(store_unavailable());
    // Parsed before the commit, so an unreadable result ends the call with no administrator
    // committed.
    auto admin_id = parse_json_strict(*outcome);
    if (!admin_id) return std::unexpected(store_unavailable());
    // The id is sent only after the commit has succeeded, so the caller does not learn of an
    // administrator that was not stored.
    if (!tx.commit()) return std::unexpected(store_unavailable());
    return json{{"adminId", std::move(*admin_id)}};
  });
}

}  // namespace vpos
