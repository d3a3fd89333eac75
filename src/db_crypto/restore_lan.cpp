/*
 * Fits a restored candidate database into a LAN whose peers have moved on since the backup was
 * taken. The first step copies the live database's peers, role, terminal code and higher document
 * counters into the candidate, provided both files carry the same terminal_id. The second moves
 * this terminal's own events and the sequence counter to a fresh range above every stored seq. The
 * restore calls them in that order, so the second step sees the peers and role the first one
 * carried. Each runs in its own transaction on the candidate, and the live database is only read.
 */
#include "db_crypto/restore_lan.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/document_counters.hpp"
#include "common/settings_rows.hpp"
#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"

namespace vpos {

namespace {

// Read and insert share this list, so its order also fixes the bind order. A new column needs the
// count below and the placeholders in carry changed with it.
constexpr const char* kPeerColumns =
    "peer_terminal_id, endpoint, invite_id, secret, terminal_code, last_sent_seq, last_acked_seq, "
    "last_received_seq, snapshot_sent, snapshot_received, last_sync_at, last_error, created_at";
constexpr int kPeerColumnCount = 13;

struct ValueFree {
  void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using Value = std::unique_ptr<sqlite3_value, ValueFree>;

// Owns copies of everything, so it stays usable after the live connection closes. counters runs
// parallel to kDocumentCounters.
struct LivePairing {
  std::vector<std::vector<Value>> peers;
  std::optional<std::string> role, code;
  std::array<std::optional<std::string>, kDocumentCounters.size()> counters;
};

// The live database's pairing when it is this register's and it has peers.
// Anything it cannot tell (a damaged database) counts as no pairing.
std::optional<LivePairing> read_live(sqlite3* live, const std::optional<std::string>& terminal_id) {
  auto theirs = setting_text(live, "terminal_id");
  // A missing id on either side also ends here: an absent optional never equals a present one.
  if (!theirs || !*theirs || *theirs != terminal_id) return std::nullopt;
  auto peers = Stmt::prepare(live, std::string("SELECT ") + kPeerColumns + " FROM lan_sync_peers");
  if (!peers) return std::nullopt;
  LivePairing out;
  while (true) {
    auto row = peers->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    std::vector<Value> values;
    for (int i = 0; i < kPeerColumnCount; ++i) {
      // A column value is valid only until the next step, hence the copy. It keeps the SQL type,
      // and a NULL column still yields an object; a null pointer means memory ran out.
      values.emplace_back(sqlite3_value_dup(sqlite3_column_value(peers->raw(), i)));
      if (!values.back()) return std::nullopt;
    }
    out.peers.push_back(std::move(values));
  }
  if (out.peers.empty()) return std::nullopt;
  auto role = setting_text(live, "lan_sync_role");
  auto code = setting_text(live, "terminal_code");
  // Only a failed read drops the pairing. A setting that is merely absent stays empty, and carry
  // then leaves the candidate's own value.
  if (!role || !code) return std::nullopt;
  out.role = *role;
  out.code = *code;
  for (size_t i = 0; i < kDocumentCounters.size(); ++i) {
    auto v = setting_text(live, kDocumentCounters[i]);
    if (!v) return std::nullopt;
    out.counters[i] = *v;
  }
  return out;
}

Result<> carry(sqlite3* candidate, const LivePairing& p) {
  // The live rows replace the backup's rather than merge with them; a later failure rolls this
  // delete back.
  if (auto r = sqlite_exec(candidate, "DELETE FROM lan_sync_peers"); !r) return r;
  VPOS_TRY_ASSIGN(auto insert,
                  Stmt::prepare(candidate, std::string("INSERT INTO lan_sync_peers (") + kPeerColumns +
                                               ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)"));
  for (const std::vector<Value>& row : p.peers) {
    insert.reset();
    for (int i = 0; i < kPeerColumnCount; ++i) sqlite3_bind_value(insert.raw(), i + 1, row[i].get());
    if (auto r = insert.run(); !r) return r;
  }
  if (p.role)
    if (auto r = put_setting_text(candidate, "lan_sync_role", *p.role); !r) return r;
  if (p.code)
    if (auto r = put_setting_text(candidate, "terminal_code", *p.code); !r) return r;
  const std::optional<int64_t> code = setting_decimal(p.code);
  // The live counters have numbered what the peers give back.
  for (size_t i = 0; i < kDocumentCounters.size(); ++i) {
    auto live_value = setting_decimal(p.counters[i]);
    if (!live_value) continue;
    VPOS_TRY_ASSIGN(auto stored, setting_text(candidate, kDocumentCounters[i]));
    auto here = setting_decimal(stored);
    // Counters only move up: with parts 40 here and 52 live, the live text is written; with 52 and
    // 40, or equal parts, the candidate keeps its own.
    if (here && document_counter_part(*here, code) >= document_counter_part(*live_value, code)) continue;
    if (auto r = put_setting_text(candidate, kDocumentCounters[i], *p.counters[i]); !r) return r;
  }
  return {};
}

Result<> restart(sqlite3* db, int64_t epoch_micros) {
  VPOS_TRY_ASSIGN(auto peers, sqlite_query_int(db, "SELECT COUNT(*) FROM lan_sync_peers"));
  if (peers.value_or(0) == 0) return {};
  // sqlite_sequence counts too, because it remembers numbers whose rows have since been deleted.
  VPOS_TRY_ASSIGN(auto used,
                  sqlite_query_int(db,
                                   "SELECT MAX(COALESCE((SELECT MAX(seq) FROM lan_sync_events), 0), "
                                   "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'lan_sync_events'), 0))"));
  // A clock behind the stored numbers cannot cause reuse: with epoch_micros 1000 and used 1200,
  // the epoch becomes 1201.
  const int64_t epoch = std::max(epoch_micros, used.value_or(0) + 1);
  // Own events keep their order; every new seq lies above every stored one,
  // so the renumbering never meets a seq in use.
  VPOS_TRY_ASSIGN(auto own_min,
                  sqlite_query_int(db,
                                   "SELECT MIN(seq) FROM lan_sync_events WHERE origin_terminal_id = "
                                   "COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy')"));
  // MIN over no rows is NULL, so a terminal without events of its own skips the shift.
  if (own_min) {
    // With epoch 1201 and own events 5 and 7, the shift is 1196 and they become 1201 and 1203, gap
    // included.
    VPOS_TRY(sql_run(db, kNoLabel,
                     "UPDATE lan_sync_events SET seq = seq + $1 WHERE origin_terminal_id = "
                     "COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy')",
                     epoch - *own_min));
  }
  // The counter is not moved by an UPDATE of seq: set it past the epoch.
  {
    // SQLite adds this row only at the table's first insert, and the UPDATE below would silently
    // change nothing without it.
    VPOS_TRY(sql_run(db, kNoLabel,
                     "INSERT INTO sqlite_sequence (name, seq) SELECT 'lan_sync_events', 0 WHERE NOT EXISTS "
                     "(SELECT 1 FROM sqlite_sequence WHERE name = 'lan_sync_events')"));
    VPOS_TRY(sql_run(db, kNoLabel,
                     "UPDATE sqlite_sequence SET seq = MAX($1, COALESCE((SELECT MAX(seq) FROM lan_sync_events), "
                     "0)) WHERE name = 'lan_sync_events'",
                     epoch - 1));
  }
  // On a host, snapshot_sent 1: no register is yet due to be asked again
  // (sync_rounds' join_peer_snapshot).
  VPOS_TRY(sql_run(db, kNoLabel,
                   "UPDATE lan_sync_peers SET last_sent_seq = MAX(last_sent_seq, $1), snapshot_received = 0, "
                   "snapshot_sent = 1, last_error = NULL",
                   epoch - 1));
  VPOS_TRY_ASSIGN(auto role, setting_text(db, "lan_sync_role"));
  if (role == "host") return put_setting_text(db, kLanRejoinSetting, "1");
  return {};
}

// One transaction of its own on db, its failure labelled.
template <class F>
Result<> in_transaction(sqlite3* db, const char* label, F&& work) {
  if (auto r = sqlite_exec(db, "BEGIN IMMEDIATE"); !r) return wrap(label, r.error());
  Result<> done = work();
  if (done) done = sqlite_exec(db, "COMMIT");
  // A failed COMMIT can leave the transaction open, while some errors make SQLite roll back by
  // itself; autocommit tells which.
  if (!sqlite3_get_autocommit(db)) (void)sqlite_exec(db, "ROLLBACK");
  if (!done) return wrap(label, done.error());
  return {};
}

}  // namespace

Result<> carry_live_lan_pairing(sqlite3* candidate, const std::filesystem::path& live_path) {
  std::error_code ec;
  // With no live file there is nothing to carry, which counts as success, as does a live file that
  // cannot be opened or read.
  if (!std::filesystem::is_regular_file(live_path, ec)) return {};
  // The caller holds DbLock exclusively: nothing writes it meanwhile.
  std::optional<LivePairing> pairing;
  {
    auto live = sqlite_open(live_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
    if (!live) return {};
    sqlite3_busy_timeout(live->get(), 5000);
    auto mine = setting_text(candidate, "terminal_id");
    if (!mine) return wrap("Carry LAN pairing into restore", mine.error());
    pairing = read_live(live->get(), *mine);
  }
  if (!pairing) return {};
  return in_transaction(candidate, "Carry LAN pairing into restore", [&] { return carry(candidate, *pairing); });
}

// Does nothing without peers. epoch_micros is a lower bound for the new range, not necessarily its
// start.
Result<> restart_lan_epoch(sqlite3* db, int64_t epoch_micros) {
  return in_transaction(db, "Restart LAN sync after restore", [&] { return restart(db, epoch_micros); });
}

}  // namespace vpos
