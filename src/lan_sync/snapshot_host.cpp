#include "lan_sync/snapshot_host.hpp"

#include <atomic>
#include <cassert>
#include <map>
#include <mutex>

#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/sql_statements.hpp"
#include "db_crypto/connect.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/lan_db.hpp"

namespace vpos {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdle = std::chrono::seconds(150);
// A page ends once its rows' JSON reaches about this size, or at this many
// rows: far below the frame limit, and small enough that the joining
// register writes one while the next is on its way.
constexpr size_t kPageBytes = size_t(1) << 20;
constexpr size_t kPageRows = 4000;

struct Table {
  std::string name;
  std::vector<std::string> columns;
  std::optional<Stmt> page;  // rowid and every column, after $1, in rowid order
};

struct Snapshot {
  std::mutex m;
  std::string id, invite_id, peer;
  int64_t cutoff = 0, rows = 0;
  SqliteDb db;                                        // holds the read transaction; null once closed
  std::vector<Table> tables;                          // finalized before db closes
  std::atomic<Clock::time_point> used{Clock::now()};  // the last page (or the opening)
  DbLock::KeptConnection fence;
  std::atomic<bool> closed{false};  // read without m, by the registry's pruning

  bool open() const { return db != nullptr; }
  // Under m. Leaves the fence too, so nothing of it touches DbLock later.
  void close() {
    closed = true;
    tables.clear();
    if (db) (void)sqlite_exec(db.get(), "ROLLBACK");
    db.reset();
    fence.leave();
  }
};

}  // namespace

class LanSnapshotSessions {
 public:
  std::mutex m;
  std::map<std::string, std::shared_ptr<Snapshot>, std::less<>> open;  // by snapshot id

  // Under m: drops the snapshots the fence closed.
  void prune() {
    std::erase_if(open, [](const auto& entry) { return entry.second->closed.load(); });
  }
};

namespace {

std::shared_ptr<LanSnapshotSessions> sessions_of(const LanApp& app) {
  if (!app.runtime) return nullptr;
  std::lock_guard lock(app.runtime->snapshots_mutex);
  if (!app.runtime->snapshots) app.runtime->snapshots = std::make_shared<LanSnapshotSessions>();
  return app.runtime->snapshots;
}

// Takes the snapshots out of the registry that match, then closes them
// outside its mutex (the registry's mutex is never held while a snapshot's
// is waited for the other way round).
template <class Match>
void close_where(const LanApp& app, Match match) {
  auto sessions = sessions_of(app);
  if (!sessions) return;
  std::vector<std::shared_ptr<Snapshot>> gone;
  {
    std::lock_guard lock(sessions->m);
    for (auto it = sessions->open.begin(); it != sessions->open.end();) {
      if (match(*it->second)) {
        gone.push_back(it->second);
        it = sessions->open.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : gone) {
    std::lock_guard lock(s->m);
    s->close();
  }
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Reads what a snapshot needs inside its read transaction: the cutoff, every
// table's columns and row count, and the page statements.
Result<> prepare_snapshot(Snapshot& snap) {
  sqlite3* db = snap.db.get();
  if (auto r = sqlite_exec(db, "BEGIN"); !r) return wrap("Start database snapshot", r.error());
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(db));
  // Within the transaction begun above: every read from here on sees one state.
  VPOS_TRY_ASSIGN(auto cut,
                  sql_int(db, "Read LAN sync cursor",
                          "SELECT COALESCE(MAX(seq), 0) FROM lan_sync_events WHERE origin_terminal_id = $1", own));
  snap.cutoff = cut.value_or(0);
  for (std::string_view name : snapshot_import_order()) {
    Table t;
    t.name = std::string(name);
    const std::string label = "Read " + t.name + " schema for snapshot";
    VPOS_TRY_ASSIGN(Stmt info, sql_prepare(db, label, "PRAGMA table_info(" + sql_name(name) + ")"));
    while (true) {
      VPOS_TRY_ASSIGN(bool row, sql_step(info, label));
      if (!row) break;
      if (sqlite3_column_type(info.raw(), 1) == SQLITE_TEXT) t.columns.push_back(info.text(1));
    }
    if (t.columns.empty()) return fail("Missing snapshot table: " + t.name);
    auto n = sqlite_query_int(db, "SELECT COUNT(*) FROM " + sql_name(name));
    if (!n) return fail("Count " + t.name + " rows for snapshot: " + n.error().message);
    snap.rows += n->value_or(0);
    std::string sql = "SELECT rowid";
    for (const std::string& c : t.columns) sql += ", " + sql_name(c);
    sql += " FROM " + sql_name(name) + " WHERE rowid > $1 ORDER BY rowid";
    auto page = Stmt::prepare_persistent(db, sql);
    if (!page) return fail("Read " + t.name + " snapshot: " + page.error().message);
    t.page.emplace(std::move(*page));
    snap.tables.push_back(std::move(t));
  }
  return {};
}

// One row as SQLite's json_object renders it: integers, reals, texts and
// nulls; a blob has no JSON form.
Result<json> row_json(const Table& t, sqlite3_stmt* s, size_t& bytes) {
  json row = json::object();
  for (size_t i = 0; i < t.columns.size(); ++i) {
    int col = int(i) + 1;
    const std::string& name = t.columns[i];
    bytes += name.size() + 4;
    switch (sqlite3_column_type(s, col)) {
      case SQLITE_INTEGER:
        row[name] = sqlite3_column_int64(s, col);
        bytes += 20;
        break;
      case SQLITE_FLOAT:
        row[name] = sqlite3_column_double(s, col);
        bytes += 24;
        break;
      case SQLITE_TEXT: {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        size_t n = size_t(sqlite3_column_bytes(s, col));
        row[name] = std::string(text, n);
        bytes += n + 2;
        break;
      }
      case SQLITE_NULL:
        row[name] = nullptr;
        bytes += 4;
        break;
      default: return fail("Read " + t.name + " snapshot: JSON cannot hold BLOB values");
    }
  }
  return row;
}

WireMessage expired(std::string own, std::string id) {
  WireMessage m;
  m.kind = WireKind::SnapshotExpired;
  m.terminal_id = std::move(own);
  m.snapshot_id = std::move(id);
  return m;
}

}  // namespace

Result<LanSnapshotOpened> open_lan_snapshot(const LanApp& app, std::string_view invite_id,
                                            std::string_view peer_terminal_id) {
  auto sessions = sessions_of(app);
  if (!sessions || app.db_lock->closed_for_good()) return fail("Start database snapshot: the database is closed");
  // A register asking again (a restart after a failed pairing) gets a fresh
  // snapshot in place of its old one.
  close_where(app, [&](const Snapshot& s) { return s.invite_id == invite_id; });
  close_idle_lan_snapshots(app);
  {
    std::lock_guard lock(sessions->m);
    sessions->prune();
    if (sessions->open.size() >= kMaxLanSnapshots)
      return fail("The host is sending its data to too many registers; try again shortly");
  }
  std::error_code exists;
  if (!std::filesystem::exists(app.data_dir / "pos.db", exists)) return fail("Database not found");
  // WAL, so that the long read beside the host's writers blocks none of them.
  auto db = sqlite_connect(app.data_dir / "pos.db", true);
  if (!db) return wrap("Start database snapshot", db.error());

  auto snap = std::make_shared<Snapshot>();
  snap->id = new_record_id();
  snap->invite_id = std::string(invite_id);
  snap->peer = std::string(peer_terminal_id);
  snap->db = std::move(*db);
  std::lock_guard hold(snap->m);
  if (auto r = prepare_snapshot(*snap); !r) {
    snap->close();
    return std::unexpected(r.error());
  }
  std::weak_ptr<Snapshot> weak = snap;
  snap->fence = app.db_lock->keep_connection([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->m);
      s->close();
    }
  });
  snap->used = Clock::now();
  {
    std::lock_guard lock(sessions->m);
    sessions->prune();
    if (sessions->open.size() >= kMaxLanSnapshots) {
      snap->close();
      return fail("The host is sending its data to too many registers; try again shortly");
    }
    sessions->open.emplace(snap->id, snap);
    assert(sessions->open.size() <= kMaxLanSnapshots);
  }
  return LanSnapshotOpened{snap->id, snap->cutoff, snap->rows};
}

void close_lan_snapshot(const LanApp& app, std::string_view snapshot_id) {
  close_where(app, [&](const Snapshot& s) { return s.id == snapshot_id; });
}

void close_lan_snapshots_of(const LanApp& app, std::string_view invite_id) {
  close_where(app, [&](const Snapshot& s) { return s.invite_id == invite_id; });
}

void close_idle_lan_snapshots(const LanApp& app) {
  const auto now = Clock::now();
  close_where(app, [&](const Snapshot& s) { return now - s.used.load() >= kIdle; });
}

bool lan_snapshot_open_for(const LanApp& app, std::string_view invite_id) {
  auto sessions = sessions_of(app);
  if (!sessions) return false;
  std::lock_guard lock(sessions->m);
  sessions->prune();
  for (const auto& [id, snap] : sessions->open)
    if (snap->invite_id == invite_id) return true;
  return false;
}

size_t open_lan_snapshot_count(const LanApp& app) {
  auto sessions = sessions_of(app);
  if (!sessions) return 0;
  std::lock_guard lock(sessions->m);
  sessions->prune();
  return sessions->open.size();
}

Result<WireMessage> serve_lan_snapshot_page(const LanApp& app, std::string_view invite_id, const WireMessage& page,
                                            std::string_view own_terminal_id) {
  std::string own(own_terminal_id);
  auto sessions = sessions_of(app);
  if (!sessions) return expired(own, page.snapshot_id);
  std::shared_ptr<Snapshot> snap;
  {
    std::lock_guard lock(sessions->m);
    auto it = sessions->open.find(page.snapshot_id);
    if (it != sessions->open.end()) snap = it->second;
  }
  if (!snap) return expired(own, page.snapshot_id);
  std::lock_guard lock(snap->m);
  if (snap->open() && Clock::now() - snap->used.load() >= kIdle) snap->close();
  if (!snap->open()) return expired(own, page.snapshot_id);
  if (snap->invite_id != invite_id || snap->peer != page.terminal_id)
    return fail("LAN snapshot belongs to another pairing");
  Table* table = nullptr;
  for (Table& t : snap->tables)
    if (t.name == page.table) table = &t;
  if (!table) return fail("Unknown snapshot table: " + page.table);

  WireMessage reply;
  reply.kind = WireKind::SnapshotRows;
  reply.terminal_id = own;
  reply.snapshot_id = snap->id;
  reply.table = table->name;
  reply.last = page.after;
  Stmt& q = *table->page;
  q.reset();
  q.bind(1, page.after);
  size_t bytes = 0;
  while (true) {
    auto row = q.step();
    if (!row) {
      q.reset();
      return fail("Read " + table->name + " snapshot: " + row.error().message);
    }
    if (!*row) {
      reply.complete = true;
      break;
    }
    auto value = row_json(*table, q.raw(), bytes);
    if (!value) {
      q.reset();
      return std::unexpected(value.error());
    }
    reply.rows.push_back(std::move(*value));
    reply.last = q.int64(0);
    if (bytes >= kPageBytes || reply.rows.size() >= kPageRows) break;
  }
  q.reset();
  snap->used = Clock::now();
  return reply;
}

}  // namespace vpos
