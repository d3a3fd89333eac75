#include "lan_sync/sync_rounds.hpp"

#include <thread>

#include "common/background_tasks.hpp"
#include "common/log.hpp"
#include "common/sql_statements.hpp"
#include "db_crypto/kept_database.hpp"
#include "db_crypto/restore_lan.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/discovery.hpp"
#include "lan_sync/exchange.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/request_handler.hpp"
#include "lan_sync/snapshot_host.hpp"
#include "lan_sync/snapshot_receive.hpp"
#include "negative_stock/negative_stock.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

namespace {

// The connection a round's phase works through, with its statements: the
// loop's kept one, or one of its own for a round a command runs. Made and
// dropped with DbLock held, like every use of pos.db here but the woken
// round's first look for a peer, which holds the file fence; no phase keeps
// anything of it across the exchange with the peer, when no lock is held
// and re-encryption or exit may close the kept connection.
class RoundDatabase : public DatabaseUse {
 public:
  RoundDatabase(const LanApp& app, KeptDatabase* kept)
      : DatabaseUse(kept, app.data_dir / "pos.db", [&app] { return open_lan_database(app); }) {}
};

using ordered_json = nlohmann::ordered_json;

struct SyncPlan {
  std::string peer, local, endpoint, invite_id, secret;
  std::vector<LanEvent> batch;
  int64_t last_acked = 0, last_received = 0, snapshot_received = 0, snapshot_sent = 0, sent_through = 0;
  bool client = false, host = false;
  bool rejoining = false;  // a restored host gathering its registers' snapshots
};

bool same_event(const LanEvent& a, const LanEvent& b) {
  return a.seq == b.seq && a.event_id == b.event_id && a.origin_terminal_id == b.origin_terminal_id &&
         a.entity == b.entity && a.record_id == b.record_id && a.op == b.op && a.payload == b.payload &&
         a.created_at == b.created_at;
}

Result<SyncPlan> read_plan(const LanApp& app, const std::string& peer, KeptDatabase* kept) {
  auto guard = app.db_lock->read();
  RoundDatabase db(app, kept);
  if (!db) return std::unexpected(db.error());
  SyncPlan plan;
  plan.peer = peer;
  {
    VPOS_TRY_ASSIGN(Stmt * s,
                    sql_row(*db, "Read paired register",
                            "SELECT endpoint, invite_id, secret, last_sent_seq, last_acked_seq, last_received_seq, "
                            "snapshot_received, snapshot_sent FROM lan_sync_peers WHERE peer_terminal_id = $1",
                            peer));
    if (!s) return fail("Paired register is missing");
    plan.endpoint = s->text(0);
    plan.invite_id = s->text(1);
    plan.secret = s->text(2);
    plan.sent_through = s->int64(3);
    plan.last_acked = s->int64(4);
    plan.last_received = s->int64(5);
    plan.snapshot_received = s->int64(6);
    plan.snapshot_sent = s->int64(7);
    s->reset();
  }
  auto local = read_terminal_id(db.db());
  if (!local) return std::unexpected(local.error());
  plan.local = *local;
  auto role = read_lan_setting(db.db(), "lan_sync_role");
  plan.client = role == "client";
  plan.host = role == "host";
  plan.rejoining = plan.host && read_lan_setting(db.db(), kLanRejoinSetting).has_value();
  StatementCache& cache = *db;
  auto batch = read_local_lan_events(cache, plan.local, plan.last_acked);
  if (!batch) return std::unexpected(batch.error());
  plan.batch = std::move(*batch);
  if (!plan.batch.empty()) plan.sent_through = plan.batch.back().seq;
  return plan;
}

// Under the exclusive lock, before anything is written: the pairing and the
// database are still the ones the plan was made with.
Result<> recheck_pairing(StatementCache& cache, const SyncPlan& plan) {
  VPOS_TRY_ASSIGN(Stmt * s,
                  sql_row(cache, "Recheck paired register",
                          "SELECT invite_id, secret FROM lan_sync_peers WHERE peer_terminal_id=$1", plan.peer));
  bool same = s && s->opt_text(0) == plan.invite_id && s->opt_text(1) == plan.secret;
  if (s) s->reset();
  auto local = read_terminal_id(cache.db());
  if (!same || !local || *local != plan.local) return fail("LAN pairing or database identity changed while syncing");
  return {};
}

Result<> write_phase(const LanApp& app, const SyncPlan& plan, const WireMessage& reply, KeptDatabase* kept) {
  auto guard = app.db_lock->write();
  RoundDatabase db(app, kept);
  if (!db) return std::unexpected(db.error());
  sqlite3* raw = db.db();
  StatementCache& cache = *db;
  auto tx = LanTransaction::begin(raw);
  if (!tx) return wrap("Start incoming LAN sync", tx.error());
  if (auto r = recheck_pairing(cache, plan); !r) return r;
  {
    VPOS_TRY_ASSIGN(auto now, read_local_lan_events(cache, plan.local, plan.last_acked));
    std::erase_if(now, [&](const LanEvent& e) { return e.seq > plan.sent_through; });
    bool same = now.size() == plan.batch.size();
    for (size_t i = 0; same && i < now.size(); ++i) same = same_event((now)[i], plan.batch[i]);
    if (!same) return fail("LAN event log changed while syncing; retry the current database");
  }
  if (reply.kind != WireKind::SyncResult) return fail("Unexpected response from LAN register");
  if (reply.terminal_id != plan.peer) return fail("LAN peer identity changed");
  if (reply.acknowledged_through < plan.last_acked || reply.acknowledged_through > plan.sent_through)
    return fail("LAN peer acknowledged an invalid event cursor");
  int64_t prev = plan.last_received;
  for (const LanEvent& e : reply.events) {
    if (e.origin_terminal_id != plan.peer || e.seq <= prev) return fail("LAN peer sent invalid or out-of-order events");
    prev = e.seq;
  }
  if (reply.events.size() > 100) return fail("LAN peer sent too many events");
  VPOS_TRY_ASSIGN(const bool host, lan_role_is(raw, "host"));
  PackageTally tally;
  for (const LanEvent& e : reply.events) {
    if (host && (e.entity == "shift" || e.entity == "sale") && e.payload.is_object()) {
      auto t = e.payload.find("terminal_id");
      if (t != e.payload.end() && t->is_string() && t->get<std::string>() != plan.peer)
        return fail("LAN event terminal does not match the paired register");
    }
    VPOS_TRY_ASSIGN(auto applied, apply_lan_events(cache, e, host ? &tally : nullptr));
    if (host && applied)
      if (auto r = relay_lan_event(cache, plan.local, e); !r) return r;
  }
  if (auto r = settle_package_tally(cache, tally); !r) return r;
  if (auto r =
          sql_run(cache, "Save LAN sync progress",
                  "UPDATE lan_sync_peers SET last_sent_seq = MAX(last_sent_seq, $1), last_acked_seq = "
                  "MAX(last_acked_seq, $2), last_received_seq = MAX(last_received_seq, $3), snapshot_received = "
                  "MAX(snapshot_received, $4), last_sync_at = $5, last_error = NULL WHERE peer_terminal_id = $6",
                  plan.sent_through, reply.acknowledged_through, prev, plan.snapshot_received, lan_now(), plan.peer);
      !r)
    return r;
  if (auto r = recompute_negative_stock(cache); !r) return r;
  cache.reset_all();
  if (auto r = tx->commit(); !r) return wrap("Finish incoming LAN sync", r.error());
  return prune_acked_lan_events(cache, plan.local);
}

// Whether this register first joins the peer's snapshot (restore_lan.hpp):
//   - a restored client, from its host, whose database holds what the client
//     made since the backup and everything the others made. Own changes the
//     snapshot lacks keep their newer rows and travel as events;
//   - a client whose host, restored, asked for its snapshot: the host's now
//     holds what the other registers gave it. Not while the host still takes
//     this register's snapshot: each would hold its exclusive lock over the
//     pages while asking the other for its own;
//   - a restored host, from each of its registers, whose databases hold the
//     host's own changes since the backup and theirs that the host had
//     acknowledged. After each register's first snapshot, every register
//     gathered before it is asked again (snapshot_sent 0), which makes it
//     join the host's snapshot with what the later one gave.
bool snapshot_due(const LanApp& app, const SyncPlan& plan) {
  if (plan.client) return plan.snapshot_received == 0 && !lan_snapshot_open_for(app, plan.invite_id);
  return plan.rejoining && (plan.snapshot_received == 0 || plan.snapshot_sent == 0);
}

// The peer's snapshot joined to this database (LanSnapshotImport's merge),
// asked for with the pairing's own `pair`, which a register answers for the
// register it is paired with by a snapshot sent in pages (and, a client, by
// then joining its host's in turn: request_handler). No change may be made
// here between the snapshot's first page and the commit, which would leave
// the snapshot's rows and the ones made meanwhile in one transaction: the
// exclusive lock is held over the pages. This happens once after a restore.
// It runs on a connection of its own (not the loop's kept one), which the
// import's large page cache leaves with.
Result<> join_peer_snapshot(const LanApp& app, const SyncPlan& plan) {
  auto guard = app.db_lock->write();
  RoundDatabase db(app, nullptr);
  if (!db) return std::unexpected(db.error());
  sqlite3* raw = db.db();
  StatementCache& cache = *db;
  auto tx = LanTransaction::begin(raw);
  if (!tx) return wrap("Start LAN snapshot refresh", tx.error());
  if (auto r = recheck_pairing(cache, plan); !r) return r;

  WireMessage pair;
  pair.kind = WireKind::Pair;
  pair.terminal_id = plan.local;
  VPOS_TRY_ASSIGN(auto offer, exchange_with_peer(app, plan.endpoint, plan.invite_id, plan.secret, pair));
  if (offer.kind != WireKind::PairSnapshot) return fail("Unexpected response from LAN register");
  if (offer.terminal_id != plan.peer) return fail("LAN peer identity changed");
  LanSnapshotSource source{plan.endpoint,     plan.invite_id,    plan.secret,    plan.local,
                           offer.terminal_id, offer.snapshot_id, offer.row_count};
  PackageTally tally;
  if (auto r = receive_lan_snapshot(app, cache, source, {}, {true, plan.host ? &tally : nullptr}); !r) return r;
  if (auto r = settle_package_tally(cache, tally); !r) return r;
  if (auto r = sql_run(cache, "Save LAN snapshot refresh",
                       "UPDATE lan_sync_peers SET last_received_seq = MAX(last_received_seq, $1), snapshot_received = "
                       "1, snapshot_sent = CASE WHEN $2 THEN 1 ELSE snapshot_sent END, last_sync_at = $3, last_error = "
                       "NULL WHERE peer_terminal_id = $4",
                       offer.cutoff_seq, int64_t(plan.rejoining), lan_now(), plan.peer);
      !r)
    return r;
  if (plan.rejoining && plan.snapshot_received == 0) {
    if (auto r = sql_run(cache, "Save LAN snapshot refresh",
                         "UPDATE lan_sync_peers SET snapshot_sent = 0 WHERE peer_terminal_id <> $1 AND "
                         "snapshot_received = 1",
                         plan.peer);
        !r)
      return r;
  }
  if (auto r = recompute_negative_stock(cache); !r) return r;
  cache.reset_all();
  if (auto r = tx->commit(); !r) return wrap("Finish LAN snapshot refresh", r.error());
  return {};
}

// A restored host is done gathering once every register gave its snapshot
// and none is still to be asked again.
Result<> finish_rejoin(const LanApp& app, KeptDatabase* kept) {
  auto guard = app.db_lock->write();
  RoundDatabase db(app, kept);
  if (!db) return std::unexpected(db.error());
  return sql_run(*db, "Finish LAN rejoin",
                 "DELETE FROM settings WHERE key = $1 AND NOT EXISTS (SELECT 1 FROM lan_sync_peers WHERE "
                 "snapshot_received = 0 OR snapshot_sent = 0)",
                 std::string_view(kLanRejoinSetting));
}

// A register nobody is paired with keeps only the own events a later
// pairing can use (prune_acked_lan_events): its log would otherwise grow by a
// row copy with every change, for ever.
Result<> prune_unpaired(const LanApp& app, KeptDatabase* kept) {
  auto guard = app.db_lock->write();
  RoundDatabase db(app, kept);
  if (!db) return std::unexpected(db.error());
  VPOS_TRY_ASSIGN(auto local, read_terminal_id(db->db()));
  return prune_acked_lan_events(*db, local);
}

void record_peer_error(const LanApp& app, const std::string& peer, const std::string& error, KeptDatabase* kept) {
  auto guard = app.db_lock->read();
  RoundDatabase db(app, kept);
  if (!db) return;
  (void)sql_run(*db, "Record LAN peer error", "UPDATE lan_sync_peers SET last_error=$1 WHERE peer_terminal_id=$2",
                error, peer);
}

// Whether any register is paired, read under the file fence alone, beside
// whatever holds DbLock.
Result<bool> any_peer_beside_writers(const LanApp& app, KeptDatabase* kept) {
  auto fenced = app.db_lock->enter_fence();
  RoundDatabase db(app, kept);
  if (!db) return std::unexpected(db.error());
  VPOS_TRY_ASSIGN(auto any, sql_int(*db, "Read LAN peers", "SELECT EXISTS (SELECT 1 FROM lan_sync_peers)"));
  return any.value_or(0) != 0;
}

}  // namespace

std::mutex& lan_sync_round_lock() {
  static std::mutex m;
  return m;
}

Result<> sync_with_peer(const LanApp& app, const std::string& peer, KeptDatabase* kept) {
  auto plan = read_plan(app, peer, kept);
  if (!plan) return std::unexpected(plan.error());
  // A restored register first joins the peer's snapshot: the peer's events
  // may name rows only the snapshot brings back (a shift, an employee).
  if (snapshot_due(app, *plan)) {
    if (auto r = join_peer_snapshot(app, *plan); !r) return r;
    plan = read_plan(app, peer, kept);
    if (!plan) return std::unexpected(plan.error());
  }
  WireMessage request;
  request.kind = WireKind::Sync;
  request.terminal_id = plan->local;
  request.last_received_seq = plan->last_received;
  request.events = plan->batch;
  VPOS_TRY_ASSIGN(auto reply, exchange_with_peer(app, plan->endpoint, plan->invite_id, plan->secret, request));
  return write_phase(app, *plan, reply, kept);
}

Result<> run_lan_sync_round(const LanApp& app, const LanRound& how) {
  std::lock_guard round(lan_sync_round_lock());
  // A round a change woke on a register paired with nobody has nothing to
  // do. Queued for DbLock's shared side it would still hold up the next sale:
  // the lock serves requests in turn, so a sale written right after the one
  // that woke the round would wait for the round's read and two thread
  // wake-ups. So the woken round first asks beside the writers. A pairing
  // wakes the loop once it has committed, and the timed round reads the
  // peers under DbLock as always, so a peer added meanwhile is not missed.
  if (how.woken && how.kept)
    if (auto any = any_peer_beside_writers(app, how.kept); any && !*any) return {};
  std::vector<std::string> peers;
  bool prunable = false, rejoining = false;
  {
    auto guard = app.db_lock->read();
    RoundDatabase db(app, how.kept);
    if (!db) return std::unexpected(db.error());
    VPOS_TRY_ASSIGN(Stmt * s, sql_prepare(*db, "Read LAN peers",
                                          "SELECT peer_terminal_id FROM lan_sync_peers ORDER BY created_at"));
    while (true) {
      VPOS_TRY_ASSIGN(bool row, sql_step(*s, "Read LAN peers"));
      if (!row) break;
      peers.push_back(s->text(0));
    }
    VPOS_TRY_ASSIGN(auto rejoin, read_lan_setting(db.db(), kLanRejoinSetting));
    rejoining = rejoin.has_value();
    // Woken by a change with nobody to send it to: nothing more to do now;
    // the next timed round prunes what the change logged.
    if (peers.empty() && how.woken) return {};
    if (peers.empty()) {
      // An unpaired register that may still join a host keeps the newest
      // event of each record for good: having own events is no reason to
      // prune, only events the prune would delete are.
      VPOS_TRY_ASSIGN(auto local, read_terminal_id(db->db()));
      VPOS_TRY_ASSIGN(auto any, lan_events_to_prune(*db, local));
      prunable = any;
    }
  }
  // The exclusive lock only when there is something to delete: it holds back
  // every reader while it waits.
  if (peers.empty()) return prunable ? prune_unpaired(app, how.kept) : Result<>{};
  for (const std::string& peer : peers)
    if (auto r = sync_with_peer(app, peer, how.kept); !r) record_peer_error(app, peer, r.error().message, how.kept);
  if (rejoining)
    if (auto r = finish_rejoin(app, how.kept); !r) return r;
  return {};
}

Result<ordered_json> list_lan_peer_status(sqlite3* db) {
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(db));
  VPOS_TRY_ASSIGN(Stmt s, sql_prepare(db, "Read LAN peer status",
                                      "SELECT peer_terminal_id, endpoint, last_sync_at, last_error FROM lan_sync_peers "
                                      "ORDER BY created_at"));
  ordered_json peers = ordered_json::array();
  while (true) {
    VPOS_TRY_ASSIGN(bool row, sql_step(s, "Read LAN peer status"));
    if (!row) break;
    ordered_json p = ordered_json::object();
    p["terminal_id"] = s.text(0);
    p["endpoint"] = s.text(1);
    auto at = s.opt_text(2);
    auto err = s.opt_text(3);
    p["last_sync_at"] = at ? ordered_json(*at) : ordered_json(nullptr);
    p["last_error"] = err ? ordered_json(*err) : ordered_json(nullptr);
    peers.push_back(std::move(p));
  }
  ordered_json out = ordered_json::object();
  out["terminal_id"] = own;
  out["port"] = kLanSyncPort;
  out["peers"] = std::move(peers);
  return out;
}

void lan_sync_loop(LanApp app, std::function<void()> on_round, std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  auto log = logger("app_lib::lan_sync");
  // The loop's own connection, kept across rounds: a round a sale wakes would
  // otherwise open pos.db and load its schema again.
  KeptDatabase kept(std::shared_ptr<DbLock>(app.keepalive, app.db_lock));
  auto next_tick = clock::now();  // the first tick completes at once
  while (!stop.stop_requested()) {
    LanRound how{&kept, false};
    if (clock::now() < next_tick && app.runtime) how.woken = wait_lan_sync_wakeup(*app.runtime, next_tick, stop);
    else if (app.runtime) take_lan_sync_wakeup(*app.runtime);
    if (stop.stop_requested()) return;
    if (clock::now() >= next_tick) {
      next_tick = std::max(next_tick + std::chrono::seconds(15), clock::now());
      how.woken = false;  // the timed round is due: it does the whole round
    }
    if (auto r = run_lan_sync_round(app, how); !r) log->debug("LAN sync cycle skipped: {}", r.error().message);
    close_idle_lan_snapshots(app);
    advertise_lan_register(app, &kept);
    if (on_round) on_round();
  }
}

void start_lan_sync_loop(const LanApp& app) {
  start_background_task("lan_sync_loop", [app](std::stop_token stop) { lan_sync_loop(app, {}, stop); });
}

namespace {

Result<ordered_json> status_under_lock(const LanApp& app, const SessionIdentity& who, const Result<>& round) {
  auto guard = app.db_lock->read();
  VPOS_TRY(check_session(*app.grant, who.session_token));
  VPOS_TRY_ASSIGN(auto db, open_lan_database(app));
  if (auto p = require_permission(*app.grant, who.session_token, db.get(), "manage_data"); !p)
    return std::unexpected(p.error());
  auto status = list_lan_peer_status(db.get());
  if (!status) return status;
  if (!round) return std::unexpected(round.error());
  VPOS_TRY(check_session(*app.grant, who.session_token));
  return status;
}

}  // namespace

Result<ordered_json> sync_lan_now(const LanApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto who, require_admin(*app.grant, token));
  auto path = [&]() -> Result<std::filesystem::path> { return app.data_dir / "pos.db"; };
  if (auto a = authorize_session_command(*app.grant, who.session_token, *app.db_lock, path, "manage_data"); !a)
    return std::unexpected(a.error());
  Result<> round = run_lan_sync_round(app);
  return status_under_lock(app, who, round);
}

Result<ordered_json> get_lan_status(const LanApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto who, require_admin(*app.grant, token));
  return status_under_lock(app, who, Result<>{});
}

}  // namespace vpos
