/*
 * Sends queued outbox rows to the cloud and settles them locally, either from a command or from a
 * background loop. A pass reads its settings and a batch under the shared DbLock, releases it for
 * the HTTP request, then takes it exclusively to delete or update the rows in one transaction. The
 * account and terminal read with the batch travel along to that last step, which compares them
 * again. The pass's result goes into process-wide state, from where the status answer reports it.
 */
#include "sync_client/cloud_push.hpp"

#include <cstdlib>
#include <set>
#include <thread>

#include "common/background_tasks.hpp"
#include "admin_api/api_client.hpp"
#include "cloud_backup/cloud_request.hpp"
#include "common/log.hpp"
#include "common/settings_rows.hpp"
#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/kept_database.hpp"
#include "sync_client/terminal_identity.hpp"

namespace vpos {

namespace {

using ordered_json = nlohmann::ordered_json;

// One outbox row as read. payload_text is the stored text, matched again at the acknowledgement;
// payload is its parsed form, used only for the request.
struct OutboxEntry {  // NOLINT(bugprone-exception-escape): json's members are noexcept
  int64_t id = 0;
  std::string entity, record_id, op, payload_text, enqueued_at;
  json payload;
};

Result<SqliteDb> open_sync_database(const CloudSyncApp& app) {
  if (app.data_dir.empty()) return fail("Failed to get app data dir: no data directory");
  auto path = app.data_dir / "pos.db";
  std::error_code ec;
  // The error_code overload does not throw; a check that itself fails also ends as "Database not
  // found".
  if (!std::filesystem::exists(path, ec)) return fail("Database not found");
  auto db = sqlite_connect(path);
  if (!db) return wrap("DB connect", db.error());
  return db;
}

// pos.db for one step of a pass, under DbLock: the loop's kept connection,
// or one of the step's own (a command's pass). KeptDatabase gives the same
// failure texts as open_sync_database.
class SyncDatabase : public DatabaseUse {
 public:
  // The opener holds app by reference, so it may run only while app lives. Without a data
  // directory no kept connection is passed on.
  SyncDatabase(const CloudSyncApp& app, KeptDatabase* kept)
      : DatabaseUse(app.data_dir.empty() ? nullptr : kept, app.data_dir / "pos.db",
                    [&app] { return open_sync_database(app); }) {}
};

// Unsigned decimal with an optional leading "+"; 300 otherwise.
int64_t interval_of(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 300;
  std::string_view s = *v;
  if (s[0] == '+') s.remove_prefix(1);
  // 18 digits stay below 10^18, so the sum in the loop cannot overflow int64. "+45" gives 45 and
  // "0" gives 0, while "-5", "5s" and a lone "+" give 300.
  if (s.empty() || s.size() > 18) return 300;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 300;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Sync is on unless the setting is exactly "0": a missing row, empty text or "false" all count as
// on.
bool enabled_of(const std::optional<std::string>& v) { return !(v && *v == "0"); }

Result<std::optional<std::string>> sync_setting(sqlite3* db, std::string_view key) {
  auto value = setting_text(db, key);
  if (!value) return wrap("Read sync settings", value.error());
  return value;
}

// Returns null for text that is not JSON or nests too deep, so such a row is still sent, with a
// null payload, and does not stop the batch.
json parse_payload(const std::string& text) {
  bool too_deep = false;
  json::parser_callback_t depth = [&](int d, json::parse_event_t, json&) {
    // Once set, the flag makes the callback refuse every later value too. It is tested besides
    // is_discarded because a refused inner value is merely dropped, and the rest would pass as a
    // complete payload.
    if (d > 128) too_deep = true;
    return !too_deep;
  };
  json v = json::parse(text, depth, false);
  if (too_deep || v.is_discarded()) return nullptr;
  return v;
}

// What the cloud may see of a payload. The LAN needs an employee's PIN hash
// to sign the employee in on every register; the cloud never does, and a
// short PIN falls to its hash in minutes, so credential members are left out
// here, at the one place a payload leaves for the cloud. The outbox row keeps
// them: the acknowledgement compares the stored text.
json cloud_payload(json payload) {
  // The payload comes in by value, so erasing here leaves the batch entry as it was. Only an
  // object's own members are erased; other JSON values pass unchanged.
  static constexpr const char* kCredentials[] = {"pin_hash"};
  if (payload.is_object())
    for (const char* key : kCredentials) payload.erase(key);
  return payload;
}

}  // namespace

namespace {

// The tables to mark once the cloud has acknowledged an entity: its main table by id, then the
// rows that hang on it.
struct Nested {
  const char* entity;
  const char* table;
  std::vector<const char*> statements;  // each bound to record_id
};

// Built at the first call and then shared. Each nested statement takes the record id as its single
// parameter, also where it is used in a subselect to reach the items of returns.
const std::vector<Nested>& mapping() {
  static const std::vector<Nested> m = {
      {"sale",
       "sales",
       {"UPDATE sale_items SET is_synced = 1 WHERE sale_id = $1",
        "UPDATE sale_payments SET is_synced = 1 WHERE sale_id = $1",
        "UPDATE cash_movements SET is_synced = 1 WHERE reference_id = $1",
        "UPDATE customer_ledger SET is_synced = 1 WHERE reference_id = $1"}},
      {"product",
       "products",
       {"UPDATE product_barcodes SET is_synced = 1 WHERE product_id = $1",
        "UPDATE stock_movements SET is_synced = 1 WHERE product_id = $1"}},
      {"customer", "customers", {"UPDATE customer_ledger SET is_synced = 1 WHERE customer_id = $1"}},
      {"shift", "shifts", {"UPDATE cash_movements SET is_synced = 1 WHERE shift_id = $1"}},
      {"employee", "employees", {}},
      {"category", "categories", {}},
      {"purchase",
       "purchases",
       {"UPDATE purchase_items SET is_synced = 1 WHERE purchase_id = $1",
        "UPDATE purchase_returns SET is_synced = 1 WHERE purchase_id = $1",
        "UPDATE purchase_return_items SET is_synced = 1 WHERE return_id IN (SELECT id FROM purchase_returns WHERE "
        "purchase_id = $1)",
        "UPDATE cash_movements SET is_synced = 1 WHERE reference_id = $1"}},
      {"supplier",
       "suppliers",
       {"UPDATE supplier_returns SET is_synced = 1 WHERE supplier_id = $1",
        "UPDATE supplier_return_items SET is_synced = 1 WHERE return_id IN (SELECT id FROM supplier_returns WHERE "
        "supplier_id = $1)"}},
      {"supplier_payment",
       "supplier_payments",
       {"UPDATE supplier_payment_allocations SET is_synced = 1 WHERE payment_id = $1",
        "UPDATE cash_movements SET is_synced = 1 WHERE reference_id = $1"}},
  };
  return m;
}

// Runs inside the acknowledgement's transaction, whose caller rolls back on failure, so flags and
// outbox deletions are kept or dropped together. An entity the mapping does not know updates
// nothing and succeeds; its outbox row is deleted all the same.
Result<> mark_synced(sqlite3* db, const OutboxEntry& e) {
  for (const Nested& n : mapping()) {
    if (e.entity != n.entity) continue;
    // The table name is joined into the SQL because a table cannot be a bound parameter; it comes
    // from the fixed mapping, never from the row.
    VPOS_TRY(sql_run(db, std::string("Mark synced ") + n.table,
                     std::string("UPDATE ") + n.table + " SET is_synced = 1 WHERE id = $1", e.record_id));
    for (const char* sql : n.statements) VPOS_TRY(sql_run(db, "Mark nested sync rows", sql, e.record_id));
  }
  return {};
}

// Removes all trailing slashes, so a base ending in "//" compares equal to the same base without
// them.
std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Null means that no pass has ended yet in this process; a pass that had nothing to do gives zero
// counts and a null error instead.
ordered_json outcome_json(const std::optional<SyncOutcome>& o) {
  if (!o) return nullptr;
  ordered_json j = ordered_json::object();
  j["pushed"] = o->pushed;
  j["failed"] = o->failed;
  j["error"] = o->error ? ordered_json(*o->error) : ordered_json(nullptr);
  return j;
}

// The acknowledgement: under DbLock exclusive, one immediate transaction.
SyncOutcome acknowledge(const CloudSyncApp& app, const std::vector<OutboxEntry>& batch, const std::set<int64_t>& acked,
                        const std::optional<std::string>& error, const std::optional<std::string>& account,
                        const std::optional<std::string>& terminal, KeptDatabase* kept) {
  // The result when the acknowledgement as a whole fails: nothing is stored, so every row of the
  // batch counts as failed, though its attempts column stays as it was.
  auto whole = [&](std::string text) { return SyncOutcome{0, int64_t(batch.size()), std::move(text)}; };
  // Taken before the database is opened and, being declared first, released after the SyncDatabase
  // object is gone.
  auto guard = app.db_lock->write();
  SyncDatabase db(app, kept);
  if (!db) return whole(db.error().message);
  sqlite3* raw = db.db();
  // IMMEDIATE takes SQLite's write lock at once, so the account and terminal checks and the row
  // changes below see one unchanging state.
  if (auto r = sqlite_exec(raw, "BEGIN IMMEDIATE"); !r)
    return whole("Start sync acknowledgement: " + r.error().message);
  auto rollback = [&] { (void)sqlite_exec(raw, "ROLLBACK"); };
  auto read = [&](const char* key, const char* label) -> Result<std::optional<std::string>> {
    auto value = setting_text(raw, key);
    if (!value) return wrap(label, value.error());
    return value;
  };
  auto now_account = read("account_backup_id", "Read sync account");
  if (!now_account) {
    rollback();
    return whole(now_account.error().message);
  }
  auto now_terminal = read("terminal_id", "Read sync terminal");
  if (!now_terminal) {
    rollback();
    return whole(now_terminal.error().message);
  }
  // A missing setting differs from an empty one here. On a change the rows stay queued with no
  // attempt counted and the outcome is blank, without an error; a later pass sends them again.
  if (*now_account != account || *now_terminal != terminal) {
    if (auto r = sqlite_exec(raw, "ROLLBACK"); !r) return whole("Discard stale sync response: " + r.error().message);
    return SyncOutcome{};
  }
  SyncOutcome out;
  out.error = error;
  for (const OutboxEntry& e : batch) {
    // Without a usable reply acked is empty and each row takes the update branch. Acknowledged ids
    // that are not in the batch have no effect, since only the batch is walked.
    const bool yes = acked.contains(e.id);
    auto s = Stmt::prepare(raw, yes ? "DELETE FROM sync_outbox WHERE id = $1 AND entity = $2 AND record_id = $3 AND "
                                      "op = $4 AND payload = $5 AND enqueued_at = $6"
                                    : "UPDATE sync_outbox SET attempts = attempts + 1, last_error = $1 WHERE id = $2 "
                                      "AND entity = $3 AND record_id = $4 AND op = $5 AND payload = $6 AND "
                                      "enqueued_at = $7");
    if (!s) {
      rollback();
      return whole("Reconcile sync entry: " + s.error().message);
    }
    // $N parameters are numbered by first appearance: the row's six values
    // follow the failure text in the update.
    int at = 1;
    if (!yes) s->bind(at++, error);
    s->bind(at, e.id)
        .bind(at + 1, e.entity)
        .bind(at + 2, e.record_id)
        .bind(at + 3, e.op)
        .bind(at + 4, e.payload_text)
        .bind(at + 5, e.enqueued_at);
    if (auto r = s->run(); !r) {
      rollback();
      return whole("Reconcile sync entry: " + r.error().message);
    }
    // Must be read before mark_synced runs updates of its own, which would replace the count. A
    // skipped row is neither pushed nor failed: of three rows with two acknowledged, one of them
    // rewritten, the outcome is 1 pushed and 1 failed.
    if (sqlite3_changes(raw) == 0) continue;  // rewritten meanwhile
    if (yes) {
      if (auto r = mark_synced(raw, e); !r) {
        rollback();
        return whole(r.error().message);
      }
      ++out.pushed;
    } else {
      ++out.failed;
    }
  }
  // A failed COMMIT can leave the transaction open, hence the rollback; on a kept connection it
  // would otherwise reach into the next step.
  if (auto r = sqlite_exec(raw, "COMMIT"); !r) {
    rollback();
    return whole("Commit sync acknowledgement: " + r.error().message);
  }
  return out;
}

// Failures before the request return at once with zero counts and touch no row. From the address
// check on, a failure only sets the error text and still goes through acknowledge, which counts an
// attempt on each row.
SyncOutcome one_pass(const CloudSyncApp& app, KeptDatabase* kept) {
  std::vector<OutboxEntry> batch;
  std::optional<std::string> account, terminal, key;
  std::string base;
  {
    // The block ends before the request, which frees the lock, the statement and the database use;
    // writers need not wait up to 30 seconds for the network.
    auto guard = app.db_lock->read();
    SyncDatabase db(app, kept);
    if (!db) return SyncOutcome{0, 0, db.error().message};
    sqlite3* raw = db.db();
    auto enabled = sync_setting(raw, "sync_enabled");
    if (!enabled) return SyncOutcome{0, 0, enabled.error().message};
    // Switched off is no failure: the outcome is blank.
    if (!enabled_of(*enabled)) return SyncOutcome{};
    auto api_base = cloud_api_base(raw);
    if (!api_base) return SyncOutcome{0, 0, api_base.error().message};
    base = std::move(*api_base);
    auto s = Stmt::prepare(raw,
                           "SELECT id, entity, record_id, op, payload, enqueued_at FROM sync_outbox ORDER BY id "
                           "LIMIT $1");
    if (!s) return SyncOutcome{0, 0, "Read outbox: " + s.error().message};
    s->bind(1, int64_t(200));
    while (true) {
      auto row = s->step();
      if (!row) return SyncOutcome{0, 0, "Read outbox: " + row.error().message};
      if (!*row) break;
      OutboxEntry e;
      // SQLite columns can hold values of other types than declared, so each is checked before it
      // is read. The number in the message counts from 0 at id: column 4 is the payload. One bad
      // row ends the pass with nothing sent.
      if (sqlite3_column_type(s->raw(), 0) != SQLITE_INTEGER) return SyncOutcome{0, 0, "Read outbox entry: bad id"};
      for (int c = 1; c <= 5; ++c)
        if (sqlite3_column_type(s->raw(), c) != SQLITE_TEXT)
          return SyncOutcome{0, 0, "Read outbox entry: column " + std::to_string(c) + " is not text"};
      e.id = s->int64(0);
      e.entity = s->text(1);
      e.record_id = s->text(2);
      e.op = s->text(3);
      e.payload_text = s->text(4);
      e.enqueued_at = s->text(5);
      e.payload = parse_payload(e.payload_text);
      batch.push_back(std::move(e));
    }
    // Returns before the account is looked at, so a register that is not connected reports no
    // error while nothing is queued.
    if (batch.empty()) return SyncOutcome{};
    // Read under the same lock as the batch, so that acknowledge can tell whether the account or
    // the terminal changed since these rows were read.
    for (auto [name, out] :
         {std::pair{"account_backup_id", &account}, {"terminal_id", &terminal}, {"account_backup_key", &key}}) {
      auto value = sync_setting(raw, name);
      if (!value) return SyncOutcome{0, 0, value.error().message};
      *out = std::move(*value);
    }
  }
  std::optional<std::string> error;
  std::set<int64_t> acked;
  std::string stripped = strip_slashes(base);
  // An exact text comparison after the slashes are gone; a different spelling of the same address
  // is refused too.
  if (stripped != api_base_url()) {
    error = "Cloud sync requires the official Vorthane API";
  } else if (!key || !account) {
    error = "Connect the Vorthane account before cloud sync";
  } else if (auto client = prepare_cloud_request(app.machine_uid, *account, *key); !client) {
    error = client.error().message;
  } else {
    ordered_json body = ordered_json::object();
    body["entries"] = ordered_json::array();
    for (const OutboxEntry& e : batch) {
      ordered_json o = ordered_json::object();
      o["id"] = e.id;
      o["entity"] = e.entity;
      o["record_id"] = e.record_id;
      o["op"] = e.op;
      o["payload"] = ordered_json(cloud_payload(e.payload));
      body["entries"].push_back(std::move(o));
    }
    client->timeout = std::chrono::seconds(30);
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw on a
    // row with such text.
    auto reply =
        api_post_json(stripped + "/api/pos/sync", body.dump(-1, ' ', false, json::error_handler_t::replace), *client);
    if (!reply) {
      error = "Network: " + reply.error().message;
    } else if (reply->status < 200 || reply->status > 299) {
      error = "HTTP " + std::to_string(reply->status);
    } else if (auto ids = read_sync_reply(reply->body); !ids) {
      error = "Bad response: " + ids.error().message;
    } else {
      acked = std::move(*ids);
    }
  }
  // Reached with or without an error, so that failed rows get their attempt and the failure text.
  return acknowledge(app, batch, acked, error, account, terminal, kept);
}

}  // namespace

CloudSyncState& cloud_sync_state() {
  // Allocated once and never deleted, so a thread still running while the process exits finds its
  // mutexes intact.
  static CloudSyncState* s = new CloudSyncState;
  return *s;
}

Result<std::string> cloud_api_base(sqlite3* db) {
  // A value that is not valid UTF-8 counts as unset and the setting is read instead.
  if (const char* env = std::getenv("VORTHANE_API_URL"); env && valid_utf8(env)) return env;
  VPOS_TRY_ASSIGN(auto v, sync_setting(db, "api_url"));
  return v ? std::move(*v) : api_base_url();
}

Result<ordered_json> cloud_sync_status(const CloudSyncApp& app, KeptDatabase* kept) {
  auto guard = app.db_lock->read();
  SyncDatabase db(app, kept);
  if (!db) return std::unexpected(db.error());
  sqlite3* raw = db.db();
  ordered_json s = ordered_json::object();
  VPOS_TRY_ASSIGN(auto enabled, sync_setting(raw, "sync_enabled"));
  VPOS_TRY_ASSIGN(auto interval, sync_setting(raw, "sync_interval_sec"));
  VPOS_TRY_ASSIGN(auto base, cloud_api_base(raw));
  s["enabled"] = enabled_of(enabled);
  s["interval_sec"] = interval_of(interval);
  s["api_url"] = base;
  // A failed count shows as null and the rest of the status is still returned, whereas a failed
  // settings read above fails the whole call.
  auto pending = sqlite_query_int(raw, "SELECT COUNT(*) FROM sync_outbox");
  s["pending"] = pending ? ordered_json(pending->value_or(0)) : ordered_json(nullptr);
  CloudSyncState& st = cloud_sync_state();
  std::lock_guard l(st.outcome_mutex);
  s["last_outcome"] = outcome_json(st.last);
  return s;
}

Result<ordered_json> push_outbox_batch(const CloudSyncApp& app, KeptDatabase* kept) {
  CloudSyncState& st = cloud_sync_state();
  // Held across the request and the status read, so a command's push waits until a pass of the
  // loop has ended, and the other way round.
  std::lock_guard pass(st.push_lock);
  SyncOutcome outcome = one_pass(app, kept);
  {
    // Released at the end of this block because cloud_sync_status locks the same non-recursive
    // mutex.
    std::lock_guard l(st.outcome_mutex);
    st.last = outcome;
  }
  return cloud_sync_status(app, kept);
}

void cloud_sync_loop(CloudSyncApp app, std::stop_token stop) {
  auto log = logger("app_lib::sync_client");
  // The loop's own connection, kept across passes (and closed by the fence
  // for re-encryption, restore and exit like every kept one); only this
  // thread uses it, each time under DbLock.
  KeptDatabase kept(std::shared_ptr<DbLock>(app.keepalive, app.db_lock));
  while (!stop.stop_requested()) {
    // The settings are read anew each round, so a changed interval counts from the next wait on.
    // The wait comes before the push: the first pass runs one full interval after the start.
    std::chrono::seconds wait(60);
    {
      auto guard = app.db_lock->read();
      if (SyncDatabase db(app, &kept); db) {
        // Settings that cannot be read keep the default wait; the pass
        // itself then reports the failure.
        auto on = sync_setting(db.db(), "sync_enabled");
        auto interval = sync_setting(db.db(), "sync_interval_sec");
        // An interval of "10" is raised to 30 seconds, and an unreadable one such as "abc" becomes
        // 300.
        if (on && interval && enabled_of(*on))
          wait = std::chrono::seconds(std::max<int64_t>(interval_of(*interval), 30));
      }
    }
    if (wait_or_stopped(stop, wait)) return;
    // Only a failed status read arrives here as an error; a failure of the pass itself is kept in
    // the last outcome.
    if (auto r = push_outbox_batch(app, &kept); !r) log->warn("Sync cycle failed: {}", r.error().message);
  }
}

void start_cloud_sync_loop(const CloudSyncApp& app) {
  // The lambda holds its own copy of app, keepalive included, so the caller's object may go away.
  start_background_task("cloud_sync_loop", [app](std::stop_token stop) { cloud_sync_loop(app, stop); });
}

}  // namespace vpos
