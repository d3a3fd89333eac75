/*
 * Answers one request from another register. handle_lan_request passes a plain "hello" to the
 * pairing code and treats anything else as an encrypted frame, whose invite id selects the stored
 * secret that both opens the request and seals the reply. The message kind then picks a pairing
 * step, a snapshot page or serve_lan_sync. A sync runs in one transaction: it checks the whole
 * batch, applies the events not seen before, picks this register's own events to send back and
 * moves the peer's cursors. Those cursors, kept in lan_sync_peers, carry the state from one round
 * to the next.
 */
#include "lan_sync/request_handler.hpp"

#include "common/base64.hpp"
#include "common/sql_statements.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/pairing_answers.hpp"
#include "lan_sync/snapshot_host.hpp"
#include "negative_stock/negative_stock.hpp"

namespace vpos {

namespace {

// Rows of own-origin events after `after`, at most 100, ascending.
Result<std::vector<LanEvent>> own_events_after(StatementCache& db, std::string_view origin, int64_t after);

}  // namespace

// Shared with the sync rounds: the outgoing batch.
Result<std::vector<LanEvent>> read_local_lan_events(StatementCache& db, std::string_view origin, int64_t after) {
  return own_events_after(db, origin, after);
}

namespace {

// A longer backlog leaves over several rounds, since each call reads at most 100 events and the
// next one starts from the position the peer has acknowledged by then. One unreadable row fails
// the whole read instead of being skipped, which would let the cursor pass over it.
Result<std::vector<LanEvent>> own_events_after(StatementCache& db, std::string_view origin, int64_t after) {
  VPOS_TRY_ASSIGN(Stmt * s, sql_prepare(db, "Read local LAN events",
                                        "SELECT seq, event_id, origin_terminal_id, entity, record_id, op, payload, "
                                        "created_at FROM lan_sync_events WHERE origin_terminal_id = $1 AND seq > $2 "
                                        "ORDER BY seq LIMIT $3",
                                        origin, after, int64_t(100)));
  Stmt& q = *s;
  std::vector<LanEvent> out;
  while (true) {
    VPOS_TRY_ASSIGN(bool row, sql_step(q, "Read local LAN events"));
    if (!row) break;
    struct Col {
      int index;
      const char* label;
      std::string* into;
    };
    LanEvent e;
    // SQLite would quietly convert a text or NULL to a number here, often 0, and a wrong sequence
    // would then reach the cursors.
    if (sqlite3_column_type(q.raw(), 0) != SQLITE_INTEGER) return fail("Read event sequence: not an integer");
    e.seq = q.int64(0);
    std::string payload;
    // The payload goes into a local text because it still has to be parsed; the other columns land
    // directly in the event.
    for (Col c : {Col{1, "Read event id", &e.event_id}, Col{2, "Read event origin", &e.origin_terminal_id},
                  Col{3, "Read event entity", &e.entity}, Col{4, "Read event record id", &e.record_id},
                  Col{5, "Read event operation", &e.op}, Col{6, "Read event payload", &payload},
                  Col{7, "Read event timestamp", &e.created_at}}) {
      if (q.is_null(c.index)) return fail(std::string(c.label) + ": unexpected null");
      *c.into = q.text(c.index);
    }
    auto parsed = read_lan_json(payload);
    if (!parsed) return fail("Decode event payload: " + parsed.error().message);
    e.payload = std::move(*parsed);
    out.push_back(std::move(e));
  }
  q.reset();
  return out;
}

// An invite stops matching once used_at is set; from then on the secret has to come from a peer
// row or an incoming pair request under the same id. An empty optional means no row matched, which
// differs from a failed read.
Result<std::optional<std::string>> frame_secret(StatementCache& db, std::string_view invite_id) {
  VPOS_TRY_ASSIGN(Stmt * s,
                  sql_row(db, "Read LAN pairing secret",
                          "SELECT secret FROM lan_sync_invites WHERE invite_id = $1 AND used_at IS NULL "
                          "UNION ALL SELECT secret FROM lan_sync_peers WHERE invite_id = $1 "
                          "UNION ALL SELECT secret FROM lan_sync_pair_requests WHERE request_id = $1 "
                          "AND direction = 'incoming' AND status IN ('pending', 'approved', 'denied') LIMIT 1",
                          invite_id));
  if (!s) return std::optional<std::string>();
  // The text is copied before the reset, because SQLite's column memory is no longer valid
  // afterwards.
  std::optional<std::string> out = s->text(0);
  s->reset();
  return out;
}

// The client's rounds join the host's snapshot while its row for the host
// has snapshot_received 0 (sync_rounds).
Result<> expect_host_snapshot(StatementCache& db, std::string_view invite_id, std::string_view host) {
  return sql_run(db, "Ask for the host's snapshot",
                 "UPDATE lan_sync_peers SET snapshot_received = 0 WHERE invite_id = $1 AND peer_terminal_id = $2",
                 invite_id, host);
}

}  // namespace

// The peer check and the batch size limit come before the transaction starts, so a request refused
// there has written nothing.
Result<WireMessage> serve_lan_sync(StatementCache& db, std::string_view invite_id, const WireMessage& sync) {
  sqlite3* raw = db.db();
  const std::string& T = sync.terminal_id;
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(raw));
  const std::string& O = own;
  // A host checks whose sales a peer sends and relays them to the others: a
  // failed read of the role must not turn this into a client's round.
  VPOS_TRY_ASSIGN(const bool host, lan_role_is(raw, "host"));

  int64_t peer_sent = 0, P = 0;
  {
    VPOS_TRY_ASSIGN(Stmt * s, sql_row(db, "Read LAN peer",
                                      "SELECT peer_terminal_id, last_sent_seq, last_acked_seq, last_received_seq FROM "
                                      "lan_sync_peers WHERE invite_id = $1 AND peer_terminal_id = $2",
                                      invite_id, T));
    // The sender's name must be paired under the same invite id that selected the key. A register
    // paired under another invite finds no row here, and a message bearing this register's own id
    // is refused as well.
    if (!s || T == O) {
      if (s) s->reset();
      return fail("LAN terminal has not been paired");
    }
    peer_sent = s->int64(1);
    P = s->int64(3);
    s->reset();
  }
  if (sync.events.size() > 100) return fail("LAN sync event batch is too large");

  auto tx = LanTransaction::begin(raw);
  if (!tx) return wrap("Start sync transaction", tx.error());
  // Declared after tx and so destroyed before it on each early return below.
  StatementCache::ResetGuard reset{db};

  // This maximum and the peer's last_sent_seq cap the acknowledgement below. With a maximum of 40
  // and 30 sent, a claimed 35 becomes 30 and a claimed -2 becomes 0.
  VPOS_TRY_ASSIGN(auto local_max,
                  sql_int(db, "Read local LAN cursor",
                          "SELECT COALESCE(MAX(seq), 0) FROM lan_sync_events WHERE origin_terminal_id = $1", O));
  // The peer can neither acknowledge what it was never sent nor go below 0.
  int64_t A =
      std::clamp<int64_t>(sync.last_received_seq, 0, std::max<int64_t>(0, std::min(local_max.value_or(0), peer_sent)));

  // Checks the order without applying anything yet. With P at 5, the batch 4, 5, 6, 8 passes: 4
  // and 5 are repeats, and gaps are allowed. The batch 7, 6 fails, and so does 6, 6, because the
  // second 6 is above P but not above running.
  int64_t running = P;
  for (const LanEvent& e : sync.events) {
    if (e.origin_terminal_id != T || e.seq < 1) return fail("LAN event origin or sequence is invalid");
    if (host && (e.entity == "shift" || e.entity == "sale") && e.payload.is_object()) {
      auto t = e.payload.find("terminal_id");
      if (t != e.payload.end() && t->is_string() && t->get<std::string>() != T)
        return fail("LAN event terminal does not match the paired register");
    }
    if (e.seq > running) running = e.seq;
    else if (e.seq > P) return fail("LAN events arrived out of order");
  }
  // A second pass, so no event is applied until the whole batch has been checked. Only a host
  // hands the tally to apply_lan_events; on a client it reaches settle_package_tally as created.
  PackageTally tally;
  for (const LanEvent& e : sync.events) {
    // A peer that missed the last reply sends the same events again; skipping those at or below P
    // keeps them from being applied twice.
    if (e.seq <= P) continue;
    VPOS_TRY_ASSIGN(auto applied, apply_lan_events(db, e, host ? &tally : nullptr));
    if (host && applied) VPOS_TRY(relay_lan_event(db, O, e));
  }
  VPOS_TRY(settle_package_tally(db, tally));
  int64_t N = std::max(P, running);

  // Reading resumes after the acknowledged position, not after the last one sent, so events whose
  // delivery was never confirmed go out again. With A at 30 and own events 31 to 160, this round
  // carries 31 to 130 and sent_through becomes 130.
  VPOS_TRY_ASSIGN(auto outgoing, own_events_after(db, O, A));
  int64_t sent_through = outgoing.empty() ? A : outgoing.back().seq;

  // MAX keeps the cursors from moving backwards when a repeated round yields lower numbers than
  // those stored.
  VPOS_TRY(sql_run(db, "Update peer cursor",
                   "UPDATE lan_sync_peers SET last_sent_seq = MAX(last_sent_seq, $1), last_acked_seq = "
                   "MAX(last_acked_seq, $2), last_received_seq = MAX(last_received_seq, $3), last_sync_at = $4, "
                   "last_error = NULL WHERE peer_terminal_id = $5",
                   sent_through, A, N, lan_now(), T));

  VPOS_TRY(recompute_negative_stock(db));
  // Ends statements still in progress on this connection before COMMIT runs.
  db.reset_all();
  if (auto r = tx->commit(); !r) return wrap("Commit LAN sync", r.error());
  // Runs on cursors that are already committed. An error here costs the peer its reply but not the
  // applied events; if it sends them again, they are at or below the stored cursor and are
  // skipped.
  VPOS_TRY(prune_acked_lan_events(db, O));

  WireMessage reply;
  reply.kind = WireKind::SyncResult;
  reply.terminal_id = O;
  reply.acknowledged_through = N;
  reply.events = std::move(outgoing);
  return reply;
}

Result<LanReply> handle_lan_request(const json& request, std::string_view text, const LanApp& app, StatementCache& db,
                                    const std::optional<tcp::endpoint>& peer) {
  if (request.is_object()) {
    auto k = request.find("kind");
    // A hello is recognised before any secret is looked up and is answered unencrypted; its reply
    // sets the wake flag to false.
    if (k != request.end() && k->is_string() && k->get<std::string>() == "hello") {
      auto hello = read_pairing_handshake(text);
      if (!hello) return fail("Decode LAN pairing request: " + hello.error().message);
      VPOS_TRY_ASSIGN(auto answer, answer_lan_hello(*hello, app, db, peer));
      VPOS_TRY_ASSIGN(auto body, write_pairing_handshake(answer));
      return LanReply{std::move(body), false};
    }
  }
  auto frame = read_encrypted_frame(text);
  if (!frame) return fail("Decode LAN envelope: " + frame.error().message);
  // The invite id is readable without the key, which is what makes it possible to find the key. No
  // match ends the request before any decryption.
  VPOS_TRY_ASSIGN(auto secret_text, frame_secret(db, frame->invite_id));
  if (!secret_text) return fail("Unknown or expired LAN invitation");
  auto secret = base64url_decode(*secret_text);
  if (!secret) return fail("Stored LAN key is invalid");
  VPOS_TRY_ASSIGN(auto message, decode_encrypted_frame(*frame, *secret));

  // This error stands for message kinds the switch does not handle, such as a SyncResult, which is
  // an answer and not a request.
  Result<WireMessage> reply = fail("Unexpected LAN request");
  bool wake = false;
  switch (message.kind) {
    case WireKind::Pair: {
      // A client asked for its snapshot by its own host: the host was
      // restored and gathers what its registers hold. This register then
      // joins the host's snapshot too, which holds what the others gave.
      VPOS_TRY_ASSIGN(const bool client, lan_role_is(db.db(), "client"));
      if (client) VPOS_TRY(expect_host_snapshot(db, frame->invite_id, message.terminal_id));
      reply = answer_lan_pair(message, frame->invite_id, *secret_text, app, db, peer);
      break;
    }
    case WireKind::PairStatus: reply = answer_lan_pair_status(message, frame->invite_id, app, db); break;
    case WireKind::PairComplete: reply = answer_lan_pair_complete(message, frame->invite_id, db); break;
    case WireKind::SnapshotPage: {
      VPOS_TRY_ASSIGN(auto own, read_terminal_id(db.db()));
      reply = serve_lan_snapshot_page(app, frame->invite_id, message, own);
      break;
    }
    case WireKind::Sync: {
      VPOS_TRY_ASSIGN(const bool host, lan_role_is(db.db(), "host"));
      // Decided before the batch is processed, but it reaches the caller only if the sync
      // succeeds, because a failed reply returns earlier.
      wake = !message.events.empty() && host;
      reply = serve_lan_sync(db, frame->invite_id, message);
      break;
    }
    default: break;
  }
  // Leaves before the snapshots are closed, so after a failed sync or completion the host's read
  // stays open.
  if (!reply) return std::unexpected(reply.error());
  // A register that completes its pairing or syncs has its whole snapshot:
  // the host's read of it ends.
  if (message.kind == WireKind::PairComplete || message.kind == WireKind::Sync)
    close_lan_snapshots_of(app, frame->invite_id);
  // Sealed with the secret that opened the request, so the peer can read the reply with the key it
  // already used.
  VPOS_TRY_ASSIGN(auto body, encode_encrypted_frame(frame->invite_id, *secret, *reply));
  // A sync is answered only under a paired register's key, and these
  // pairing answers make the peer row a register syncs under from now on.
  const bool paired = reply->kind == WireKind::SyncResult || reply->kind == WireKind::PairSnapshot ||
                      reply->kind == WireKind::PairCompleteAck;
  return LanReply{std::move(body), wake, paired};
}

}  // namespace vpos
