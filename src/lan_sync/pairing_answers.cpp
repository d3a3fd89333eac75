#include "lan_sync/pairing_answers.hpp"

#include <limits>

#include "common/base64.hpp"
#include "common/sql_statements.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/discovery.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/pairing_key.hpp"
#include "lan_sync/snapshot_host.hpp"

namespace vpos {

namespace {

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

PairingHandshake rejected(std::string message) {
  PairingHandshake h;
  h.kind = HandshakeKind::Rejected;
  h.message = std::move(message);
  return h;
}

WireMessage reply_of(WireKind kind, std::string terminal) {
  WireMessage m;
  m.kind = kind;
  m.terminal_id = std::move(terminal);
  return m;
}

Result<int64_t> highest_code(StatementCache& db) {
  VPOS_TRY_ASSIGN(auto v,
                  sql_int(db, "Read register codes", "SELECT COALESCE(MAX(terminal_code), 0) FROM lan_sync_peers"));
  return v.value_or(0);
}

// A snapshot opened for an answer, closed again unless the answer goes out.
struct OpenedSnapshot {
  const LanApp& app;
  LanSnapshotOpened snap;
  bool sent = false;
  ~OpenedSnapshot() {
    if (!sent) close_lan_snapshot(app, snap.snapshot_id);
  }
};

WireMessage snapshot_offer(std::string host, int64_t code, int64_t host_code, OpenedSnapshot& opened) {
  WireMessage m;
  m.kind = WireKind::PairSnapshot;
  m.terminal_id = std::move(host);
  m.terminal_code = code;
  m.host_terminal_code = host_code;
  m.cutoff_seq = opened.snap.cutoff_seq;
  m.snapshot_id = opened.snap.snapshot_id;
  m.row_count = opened.snap.row_count;
  opened.sent = true;
  return m;
}

bool expired(const std::string& expires_at) {
  auto t = lan_time_of(expires_at);
  return t && *t <= std::chrono::system_clock::now();
}

}  // namespace

std::mutex& lan_code_assignment_mutex() {
  static std::mutex m;
  return m;
}

Result<int64_t> host_terminal_code(sqlite3* db) {
  VPOS_TRY_ASSIGN(auto v, read_lan_setting(db, "terminal_code"));
  if (!v || v->empty()) return 1;
  try {
    size_t used = 0;
    long long n = std::stoll(*v, &used, 10);
    if (used != v->size() || n < 1) return 1;
    return n;
  } catch (...) {
    return 1;
  }
}

int64_t next_register_code(int64_t host, int64_t highest) {
  int64_t m = std::max(host, highest);
  return m == std::numeric_limits<int64_t>::max() ? m : m + 1;
}

std::string pairing_endpoint(const std::optional<tcp::endpoint>& peer) {
  if (!peer) return "";
  auto a = peer->address();
  if (a.is_v4()) return a.to_string() + ":" + std::to_string(kLanSyncPort);
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + ":" + std::to_string(kLanSyncPort);
  // A link-local address keeps its zone ("%eth0"): it names the link the
  // peer is reached on.
  return "[" + a.to_v6().to_string() + "]:" + std::to_string(kLanSyncPort);
}

Result<PairingHandshake> answer_lan_hello(const PairingHandshake& hello, const LanApp& app, StatementCache& db,
                                          const std::optional<tcp::endpoint>& peer) {
  sqlite3* raw = db.db();
  if (!is_uuid_text(hello.request_id) || !is_uuid_text(hello.terminal_id) || hello.display_name.empty() ||
      hello.display_name.size() > 120)
    return rejected("Invalid register pairing request");
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(raw));
  if (hello.terminal_id == own) return rejected("A register cannot pair with itself");
  {
    VPOS_TRY_ASSIGN(auto known, sql_int(db, "Check existing LAN register",
                                        "SELECT 1 FROM lan_sync_peers WHERE peer_terminal_id = $1", hello.terminal_id));
    if (known) return rejected("This register is already paired with the host");
  }
  VPOS_TRY_ASSIGN(const bool pairable, lan_pairable_now(raw));
  if (!pairable) return rejected("The host is not accepting new registers right now");
  auto their = base64url_decode(hello.public_key);
  if (!their || their->size() != 32) return fail("Malformed register pairing key");
  Bytes32 their_key;
  std::copy(their->begin(), their->end(), their_key.begin());
  auto pair = x25519_generate();
  if (!pair) return fail("Malformed register pairing key");
  auto shared = x25519_shared_secret(*pair, their_key);
  if (!shared || all_zero(*shared)) return rejected("Invalid register pairing key");
  VPOS_TRY_ASSIGN(auto again, read_terminal_id(raw));
  Bytes32 key = lan_pairing_key(*shared, hello.request_id, hello.terminal_id, again);
  std::string code = pairing_verification_code(key);
  std::string secret = base64url_encode(key.data(), key.size());
  std::string now = lan_now(), expiry = lan_time_after(std::chrono::seconds(600));
  {
    VPOS_TRY(sql_run(db, "Save register pairing request",
                     "INSERT INTO lan_sync_pair_requests (request_id, direction, peer_terminal_id, display_name, "
                     "endpoint, secret, verification_code, status, expires_at, created_at) VALUES ($1, 'incoming', $2, "
                     "$3, $4, $5, $6, 'pending', $7, $8) ON CONFLICT(request_id) DO NOTHING",
                     hello.request_id, hello.terminal_id, trim_space(hello.display_name), pairing_endpoint(peer),
                     secret, code, expiry, now));
  }
  advertise_lan_register(app, raw);  // the listener holds DbLock for this connection
  PairingHandshake challenge;
  challenge.kind = HandshakeKind::Challenge;
  challenge.request_id = hello.request_id;
  challenge.terminal_id = again;
  VPOS_TRY_ASSIGN(challenge.display_name, lan_display_name(raw));
  challenge.public_key = base64url_encode(pair->public_key.data(), 32);
  return challenge;
}

Result<WireMessage> answer_lan_pair(const WireMessage& pair, std::string_view invite_id, std::string_view secret,
                                    const LanApp& app, StatementCache& db, const std::optional<tcp::endpoint>& peer) {
  sqlite3* raw = db.db();
  const std::string& J = pair.terminal_id;
  if (J.empty()) return fail("A terminal cannot pair with itself");
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(raw));
  if (J == own) return fail("A terminal cannot pair with itself");

  std::optional<std::string> inv_secret, inv_used, inv_expires;
  bool invitation = false;
  {
    VPOS_TRY_ASSIGN(
        Stmt * s, sql_row(db, "Check LAN invitation",
                          "SELECT secret, used_at, expires_at FROM lan_sync_invites WHERE invite_id = $1", invite_id));
    if (s) {
      invitation = true;
      inv_secret = s->opt_text(0);
      inv_used = s->opt_text(1);
      inv_expires = s->opt_text(2);
      s->reset();
    }
  }
  std::optional<int64_t> earlier_code;
  {
    VPOS_TRY_ASSIGN(Stmt * s, sql_row(db, "Check paired terminal",
                                      "SELECT terminal_code FROM lan_sync_peers WHERE invite_id = $1 AND "
                                      "peer_terminal_id = $2",
                                      invite_id, J));
    if (s) {
      earlier_code = s->int64(0);
      s->reset();
    }
  }
  bool valid = earlier_code.has_value();
  if (!valid && invitation && inv_secret == secret && !inv_used && inv_expires) {
    auto t = lan_time_of(*inv_expires);
    valid = t && *t > std::chrono::system_clock::now();
  }
  if (!valid) return fail("LAN invitation is invalid, expired, or already used");
  std::string endpoint = pairing_endpoint(peer);
  VPOS_TRY_ASSIGN(auto again, read_terminal_id(raw));
  VPOS_TRY_ASSIGN(const int64_t H, host_terminal_code(raw));

  std::lock_guard codes(lan_code_assignment_mutex());
  int64_t C;
  if (earlier_code) {
    C = *earlier_code;
  } else {
    VPOS_TRY_ASSIGN(auto M, highest_code(db));
    C = next_register_code(H, M);
  }
  if (C < 1 || C > kMaxRegisterCode) return fail("This store has reached its register-code limit");
  db.reset_all();
  VPOS_TRY_ASSIGN(auto snap, open_lan_snapshot(app, invite_id, J));
  OpenedSnapshot opened{app, snap};
  std::string now = lan_now();
  auto tx = LanTransaction::begin(raw);
  if (!tx) return wrap("Start peer pairing", tx.error());
  StatementCache::ResetGuard reset{db};
  VPOS_TRY(sql_run(db, "Save paired terminal",
                   "INSERT INTO lan_sync_peers (peer_terminal_id, endpoint, invite_id, secret, terminal_code, "
                   "last_sent_seq, last_acked_seq, created_at) VALUES ($1, $2, $3, $4, $5, $6, $6, $7) ON "
                   "CONFLICT(peer_terminal_id) DO UPDATE SET endpoint = excluded.endpoint, invite_id = "
                   "excluded.invite_id, secret = excluded.secret, terminal_code = excluded.terminal_code, "
                   "last_sent_seq = MAX(last_sent_seq, excluded.last_sent_seq), last_acked_seq = "
                   "MAX(last_acked_seq, excluded.last_acked_seq)",
                   J, endpoint, invite_id, secret, C, snap.cutoff_seq, now));
  VPOS_TRY(sql_run(db, "Consume LAN invitation",
                   "UPDATE lan_sync_invites SET used_at = COALESCE(used_at, $1) WHERE invite_id = $2", now, invite_id));
  db.reset_all();
  if (auto r = tx->commit(); !r) return wrap("Finish peer pairing", r.error());
  return snapshot_offer(again, C, H, opened);
}

Result<WireMessage> answer_lan_pair_status(const WireMessage& status, std::string_view request_id, const LanApp& app,
                                           StatementCache& db) {
  sqlite3* raw = db.db();
  std::string peer, state, expires;
  {
    VPOS_TRY_ASSIGN(Stmt * s, sql_row(db, "Read LAN pairing request",
                                      "SELECT peer_terminal_id, status, expires_at FROM lan_sync_pair_requests WHERE "
                                      "request_id = $1 AND direction = 'incoming'",
                                      request_id));
    if (!s) return fail("LAN pairing request was not found");
    peer = s->text(0);
    state = s->text(1);
    expires = s->text(2);
    s->reset();
  }
  if (peer != status.terminal_id) return fail("LAN pairing terminal identity changed");
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(raw));
  if (state == "pending") {
    if (!expired(expires)) return reply_of(WireKind::PairWaiting, own);
    VPOS_TRY(sql_run(db, "Expire LAN pairing request",
                     "UPDATE lan_sync_pair_requests SET status = 'denied' WHERE request_id = $1 AND direction = "
                     "'incoming'",
                     request_id));
    return reply_of(WireKind::PairDenied, own);
  }
  if (state == "denied") return reply_of(WireKind::PairDenied, own);
  if (state != "approved") return fail("LAN pairing request has already completed");
  db.reset_all();
  VPOS_TRY_ASSIGN(auto snap, open_lan_snapshot(app, request_id, peer));
  OpenedSnapshot opened{app, snap};
  VPOS_TRY(sql_run(db, "Record initial LAN snapshot",
                   "UPDATE lan_sync_peers SET last_sent_seq = MAX(last_sent_seq, $1), last_acked_seq = "
                   "MAX(last_acked_seq, $1), snapshot_sent = 1 WHERE peer_terminal_id = $2 AND invite_id = $3",
                   snap.cutoff_seq, peer, request_id));
  int64_t code = 0;
  {
    VPOS_TRY_ASSIGN(Stmt * s, sql_row(db, "Read assigned register code",
                                      "SELECT terminal_code FROM lan_sync_peers WHERE peer_terminal_id = $1 AND "
                                      "invite_id = $2",
                                      peer, request_id));
    if (!s) return fail("Read assigned register code: no paired register");
    code = s->int64(0);
    s->reset();
  }
  VPOS_TRY_ASSIGN(const int64_t host_code, host_terminal_code(raw));
  return snapshot_offer(own, code, host_code, opened);
}

Result<WireMessage> answer_lan_pair_complete(const WireMessage& complete, std::string_view request_id,
                                             StatementCache& db) {
  VPOS_TRY(sql_run(db, "Complete LAN pairing request",
                   "UPDATE lan_sync_pair_requests SET status = 'complete', secret = '' WHERE request_id = $1 AND "
                   "direction = 'incoming' AND peer_terminal_id = $2 AND status = 'approved'",
                   request_id, complete.terminal_id));
  if (sqlite3_changes(db.db()) == 0) return fail("LAN pairing request is no longer awaiting completion");
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(db.db()));
  return reply_of(WireKind::PairCompleteAck, own);
}

}  // namespace vpos
