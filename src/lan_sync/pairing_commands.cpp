#include "lan_sync/pairing_commands.hpp"

#include "common/base64.hpp"
#include "common/ids.hpp"
#include "common/os_random.hpp"
#include "common/settings_rows.hpp"
#include "common/sql_statements.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/discovery.hpp"
#include "lan_sync/exchange.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/pairing_answers.hpp"
#include "lan_sync/pairing_key.hpp"
#include "lan_sync/snapshot_receive.hpp"
#include "lan_sync/sync_rounds.hpp"
#include "negative_stock/negative_stock.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

namespace {

using ordered_json = nlohmann::ordered_json;

// The frame every pairing command shares: administrator, DbLock shared, the
// database, manage_data.
struct Gate {
  SessionIdentity who;
  DbLock::Guard lock;
  SqliteDb db;
  Result<> still_signed_in(const LanApp& app) const { return check_session(*app.grant, who.session_token); }
};

Result<Gate> open_gate(const LanApp& app, const Token& token) {
  auto who = require_admin(*app.grant, token);
  if (!who) return std::unexpected(who.error());
  Gate g{*who, app.db_lock->read(), nullptr};
  VPOS_TRY(g.still_signed_in(app));
  auto db = open_lan_database(app);
  if (!db) return std::unexpected(db.error());
  g.db = std::move(*db);
  if (auto p = require_permission(*app.grant, g.who.session_token, g.db.get(), "manage_data"); !p)
    return std::unexpected(p.error());
  return g;
}

Result<int64_t> count_business_rows(sqlite3* db, const char* label) {
  auto n = sqlite_query_int(db,
                            "SELECT (SELECT COUNT(*) FROM products) + (SELECT COUNT(*) FROM sales) + "
                            "(SELECT COUNT(*) FROM stock_movements)");
  if (!n) return wrap(label, n.error());
  return n->value_or(0);
}

// The joining register's peer row for its host: inserted, or refreshed when
// one exists (its cursors and history kept).
Result<> save_host_peer(sqlite3* db, const std::string& host, const std::string& endpoint, const std::string& invite,
                        const std::string& secret, int64_t host_code, int64_t cutoff, const std::string& created,
                        std::string_view label) {
  return sql_run(db, label,
                 "INSERT INTO lan_sync_peers (peer_terminal_id, endpoint, invite_id, secret, terminal_code, "
                 "snapshot_received, last_received_seq, created_at) VALUES ($1, $2, $3, $4, $5, 1, $6, $7) "
                 "ON CONFLICT(peer_terminal_id) DO UPDATE SET endpoint = excluded.endpoint, invite_id = "
                 "excluded.invite_id, secret = excluded.secret, terminal_code = excluded.terminal_code, "
                 "last_received_seq = excluded.last_received_seq, snapshot_received = 1, last_error = NULL",
                 host, endpoint, invite, secret, host_code, cutoff, created);
}

// The joining register's import of the host's pair_snapshot, received in
// pages inside one transaction: a pairing that fails on the way leaves the
// register as empty as it was, to pair again.
struct Bootstrap {
  const char* start;
  const char* commit;
  const char* code_label;
  const char* peer_label;
};

Result<> import_snapshot(const LanApp& app, const Gate& g, const WireMessage& offer, const std::string& endpoint,
                         const std::string& invite, const std::string& secret, const std::string& own,
                         const Bootstrap& labels, const std::optional<std::string>& finish_request) {
  sqlite3* db = g.db.get();
  std::string created = lan_now();
  auto tx = LanTransaction::begin(db);
  if (!tx) return wrap(labels.start, tx.error());
  VPOS_TRY_ASSIGN(auto n, count_business_rows(db, "Recheck this register before pairing"));
  if (n > 0) return fail("This register received data while pairing. Restart pairing on a new, empty register");
  {
    StatementCache cache(db);
    LanSnapshotSource source{endpoint, invite, secret, own, offer.terminal_id, offer.snapshot_id, offer.row_count};
    if (auto r = receive_lan_snapshot(app, cache, source); !r) return r;
  }
  if (auto c = g.still_signed_in(app); !c) return c;
  if (auto r = put_setting_text(db, "terminal_code", std::to_string(offer.terminal_code)); !r)
    return wrap(labels.code_label, r.error());
  if (auto r = put_setting_text(db, "lan_sync_role", "client"); !r) return wrap("Set LAN client role", r.error());
  if (auto r = save_host_peer(db, offer.terminal_id, endpoint, invite, secret, offer.host_terminal_code,
                              offer.cutoff_seq, created, labels.peer_label);
      !r)
    return r;
  if (finish_request)
    VPOS_TRY(sql_run(db, "Finish LAN bootstrap",
                     "UPDATE lan_sync_pair_requests SET status = 'complete', secret = '' WHERE request_id = $1",
                     *finish_request));
  if (auto r = recompute_negative_stock(db); !r) return r;
  if (auto c = g.still_signed_in(app); !c) return c;
  if (auto r = tx->commit(); !r) return wrap(labels.commit, r.error());
  return {};
}

ordered_json pairing_status_json(const std::string& request_id, const std::string& peer, const std::string& name,
                                 const std::string& code, const std::string& state, const std::string& expires) {
  ordered_json o = ordered_json::object();
  o["request_id"] = request_id;
  o["peer_terminal_id"] = peer;
  o["display_name"] = name;
  o["verification_code"] = code;
  o["state"] = state;
  o["expires_at"] = expires;
  return o;
}

std::string state_of(const std::string& status) {
  if (status == "pending") return "waiting_for_approval";
  return status;
}

}  // namespace

Result<json> create_invite(const LanApp& app, const Token& token) {
  VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
  sqlite3* db = g.db.get();
  VPOS_TRY_ASSIGN(const bool is_client, lan_role_is(db, "client"));
  if (is_client) return fail("This register is paired as a client; create invitations on the host register");
  std::string invite = new_record_id();
  uint8_t raw[32];
  if (auto r = fill_os_random(raw, 32); !r) return fail("Create LAN pairing code: " + r.error().message);
  std::string secret = base64url_encode(raw, 32);
  std::string expires = lan_time_after(std::chrono::seconds(600));
  VPOS_TRY(g.still_signed_in(app));
  auto tx = LanTransaction::begin(db);
  if (!tx) return wrap("Start LAN invite", tx.error());
  VPOS_TRY(sql_run(db, "Create LAN pairing code",
                   "INSERT INTO lan_sync_invites (invite_id, secret, expires_at) VALUES ($1, $2, $3)", invite, secret,
                   expires));
  VPOS_TRY(sql_run(db, "Set LAN host role", "UPDATE settings SET value = 'host' WHERE key = 'lan_sync_role'"));
  VPOS_TRY(g.still_signed_in(app));
  if (auto r = tx->commit(); !r) return wrap("Finish LAN invite", r.error());
  return json(invite + "." + secret);
}

Result<ordered_json> pair_peer(const LanApp& app, const std::string& endpoint_text, const std::string& code_text,
                               const Token& token) {
  VPOS_TRY(require_admin(*app.grant, token));
  std::string code = trim_space(code_text);
  size_t dot = code.find('.');
  if (dot == std::string::npos) return fail("Pairing code is malformed");
  std::string invite = code.substr(0, dot), secret = code.substr(dot + 1);
  auto secret_bytes = base64url_decode(secret);
  if (!secret_bytes || secret_bytes->size() != 32) return fail("Pairing code is malformed");
  VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
  sqlite3* db = g.db.get();
  VPOS_TRY_ASSIGN(auto n, count_business_rows(db, "Check this register before pairing"));
  if (n > 0) return fail("Pairing currently requires a new register with no products, sales, or stock movements");
  VPOS_TRY_ASSIGN(const bool is_host, lan_role_is(db, "host"));
  if (is_host) return fail("This register is configured as a LAN host and cannot join another host");
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(db));
  std::string endpoint = trim_space(endpoint_text);
  WireMessage pair;
  pair.kind = WireKind::Pair;
  pair.terminal_id = own;
  VPOS_TRY_ASSIGN(auto reply, exchange_with_peer(app, endpoint, invite, secret, pair));
  if (reply.kind != WireKind::PairSnapshot) return fail("Unexpected response while pairing LAN register");
  if (reply.terminal_id == own) return fail("A terminal cannot pair with itself");
  VPOS_TRY(g.still_signed_in(app));
  Bootstrap labels{"Start initial LAN snapshot", "Finish initial LAN snapshot", "Save assigned terminal code",
                   "Save paired LAN register"};
  if (auto r = import_snapshot(app, g, reply, endpoint, invite, secret, own, labels, std::nullopt); !r)
    return std::unexpected(r.error());
  if (app.runtime) notify_lan_sync(*app.runtime);
  return list_lan_peer_status(db);
}

namespace {

// The hello and its challenge, on one connection: 5 s to connect, then 10 s
// for writing the hello and reading the answer together.
asio::awaitable<Result<PairingHandshake>> hello_exchange(const LanApp& app, tcp::endpoint at, std::string hello) {
  auto connected = co_await connect_lan_peer(at, app.bind_address);
  if (!connected) {
    if (connected.error().timed_out) co_return fail("The discovered register did not respond");
    co_return fail("Connect to discovered register: " + connected.error().message);
  }
  tcp::socket& socket = *connected;
  Deadline deadline(co_await asio::this_coro::executor);
  deadline.arm(socket, std::chrono::seconds(10));
  auto written = co_await write_lan_frame(socket, hello);
  if (!written) {
    deadline.disarm();
    if (deadline.fired()) co_return fail("The discovered register did not respond");
    co_return std::unexpected(written.error());
  }
  auto reply = co_await read_lan_frame(socket);
  deadline.disarm();
  if (deadline.fired()) co_return fail("The discovered register did not respond");
  if (!reply) co_return std::unexpected(reply.error());
  auto h = read_pairing_handshake(*reply);
  if (!h) co_return fail("Decode LAN pairing response: " + h.error().message);
  co_return h;
}

}  // namespace

Result<ordered_json> request_pairing(const LanApp& app, const std::string& peer, const Token& token) {
  VPOS_TRY(require_admin(*app.grant, token));
  auto lock = app.db_lock->read();
  LanDiscoveredPeer entry;
  {
    std::lock_guard list(app.runtime->peers_mutex);
    auto it = app.runtime->discovered.find(peer);
    if (it == app.runtime->discovered.end() || !it->second.pairable)
      return fail("The register is no longer available for pairing");
    entry = it->second;
  }
  lock.release();
  VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
  sqlite3* db = g.db.get();
  VPOS_TRY_ASSIGN(auto n, count_business_rows(db, "Check this register before pairing"));
  if (n > 0) return fail("Pairing requires a new register with no products, sales, or stock movements");
  VPOS_TRY_ASSIGN(const bool is_host, lan_role_is(db, "host"));
  if (is_host) return fail("This register is configured as a host and cannot join another host");
  VPOS_TRY_ASSIGN(auto own, read_terminal_id(db));
  {
    VPOS_TRY_ASSIGN(auto s, sql_row(db, "Check pending LAN pairing",
                                    "SELECT request_id, peer_terminal_id, display_name, verification_code, "
                                    "expires_at FROM lan_sync_pair_requests WHERE direction = 'outgoing' AND "
                                    "status = 'pending' ORDER BY created_at DESC LIMIT 1"));
    if (s) {
      if (s->text(1) != peer) return fail("Another register pairing request is already waiting for approval");
      return pairing_status_json(s->text(0), s->text(1), s->text(2), s->text(3), "waiting_for_approval", s->text(4));
    }
  }
  std::string request_id = new_record_id();
  VPOS_TRY_ASSIGN(auto display_name, lan_display_name(db));
  std::string name = truncate_utf8(display_name, 120);
  auto keys = x25519_generate();
  if (!keys) return fail("Encode LAN pairing request: key generation failed");
  auto at = parse_lan_endpoint(entry.endpoint);
  if (!at || !at->address().is_v4()) return fail("The discovered register address is invalid");
  PairingHandshake hello;
  hello.kind = HandshakeKind::Hello;
  hello.request_id = request_id;
  hello.terminal_id = own;
  hello.display_name = name;
  hello.public_key = base64url_encode(keys->public_key.data(), 32);
  auto hello_text = write_pairing_handshake(hello);
  if (!hello_text) return fail("Encode LAN pairing request: " + hello_text.error().message);
  VPOS_TRY_ASSIGN(auto reply,
                  run_lan_io<Result<PairingHandshake>>(*app.io, [&] { return hello_exchange(app, *at, *hello_text); }));
  if (reply.kind == HandshakeKind::Rejected) return fail(reply.message);
  if (reply.kind == HandshakeKind::Hello) return fail("Unexpected response from discovered register");
  if (reply.request_id != request_id || reply.terminal_id != peer)
    return fail("The discovered register identity changed during pairing");
  auto their = base64url_decode(reply.public_key);
  if (!their || their->size() != 32) return fail("Malformed host pairing key");
  Bytes32 their_key;
  std::copy(their->begin(), their->end(), their_key.begin());
  auto shared = x25519_shared_secret(*keys, their_key);
  if (!shared || all_zero(*shared)) return fail("Invalid host pairing key");
  Bytes32 key = lan_pairing_key(*shared, request_id, own, reply.terminal_id);
  std::string code = pairing_verification_code(key);
  std::string now = lan_now(), expires = lan_time_after(std::chrono::seconds(600));
  VPOS_TRY(g.still_signed_in(app));
  VPOS_TRY(sql_run(db, "Save outgoing LAN pairing request",
                   "INSERT INTO lan_sync_pair_requests (request_id, direction, peer_terminal_id, display_name, "
                   "endpoint, secret, verification_code, status, expires_at, created_at) VALUES ($1, 'outgoing', "
                   "$2, $3, $4, $5, $6, 'pending', $7, $8)",
                   request_id, reply.terminal_id, reply.display_name, entry.endpoint, base64url_encode(key.data(), 32),
                   code, expires, now));
  VPOS_TRY(g.still_signed_in(app));
  return pairing_status_json(request_id, reply.terminal_id, reply.display_name, code, "waiting_for_approval", expires);
}

Result<ordered_json> get_pairing_status(const LanApp& app, const std::string& request_id, const Token& token) {
  VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
  sqlite3* db = g.db.get();
  std::string peer, name, endpoint, secret, code, status, expires;
  {
    VPOS_TRY_ASSIGN(auto s, sql_row(db, "Read outgoing LAN pairing status",
                                    "SELECT peer_terminal_id, display_name, endpoint, secret, verification_code, "
                                    "status, expires_at FROM lan_sync_pair_requests WHERE request_id = $1 AND "
                                    "direction = 'outgoing'",
                                    request_id));
    if (!s) return fail("LAN pairing request was not found");
    peer = s->text(0);
    name = s->text(1);
    endpoint = s->text(2);
    secret = s->text(3);
    code = s->text(4);
    status = s->text(5);
    expires = s->text(6);
  }
  std::string state = state_of(status);
  if (status == "pending") {
    VPOS_TRY_ASSIGN(auto own, read_terminal_id(db));
    WireMessage ask;
    ask.kind = WireKind::PairStatus;
    ask.terminal_id = own;
    VPOS_TRY_ASSIGN(auto reply, exchange_with_peer(app, endpoint, request_id, secret, ask));
    if (reply.terminal_id != peer) return fail("Unexpected response from discovered register");
    if (reply.kind == WireKind::PairWaiting) {
      state = "waiting_for_approval";
    } else if (reply.kind == WireKind::PairDenied) {
      VPOS_TRY(g.still_signed_in(app));
      VPOS_TRY(sql_run(db, "Save denied LAN pairing",
                       "UPDATE lan_sync_pair_requests SET status = 'denied', secret = '' WHERE request_id = $1 "
                       "AND direction = 'outgoing'",
                       request_id));
      state = "denied";
    } else if (reply.kind == WireKind::PairSnapshot) {
      VPOS_TRY(g.still_signed_in(app));
      Bootstrap labels{"Start LAN bootstrap", "Commit LAN bootstrap", "Save assigned register code",
                       "Save paired LAN register"};
      if (auto r = import_snapshot(app, g, reply, endpoint, request_id, secret, own, labels, request_id); !r)
        return std::unexpected(r.error());
      WireMessage done;
      done.kind = WireKind::PairComplete;
      done.terminal_id = own;
      (void)exchange_with_peer(app, endpoint, request_id, secret, done);
      if (app.runtime) notify_lan_sync(*app.runtime);
      state = "complete";
    } else {
      return fail("Unexpected response from discovered register");
    }
  }
  VPOS_TRY(g.still_signed_in(app));
  return pairing_status_json(request_id, peer, name, code, state, expires);
}

Result<ordered_json> get_active_pairing_request(const LanApp& app, const Token& token) {
  VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
  VPOS_TRY_ASSIGN(auto s, sql_row(g.db.get(), "Read active LAN pairing request",
                                  "SELECT request_id, peer_terminal_id, display_name, verification_code, "
                                  "expires_at FROM lan_sync_pair_requests WHERE direction = 'outgoing' AND "
                                  "status = 'pending' ORDER BY created_at DESC LIMIT 1"));
  if (!s) return ordered_json(nullptr);
  auto out = pairing_status_json(s->text(0), s->text(1), s->text(2), s->text(3), "waiting_for_approval", s->text(4));
  VPOS_TRY(g.still_signed_in(app));
  return out;
}

Result<json> get_pairing_progress(const LanApp& app, const Token& token) {
  VPOS_TRY(require_admin(*app.grant, token));
  if (!app.runtime) return json(nullptr);
  std::lock_guard lock(app.runtime->progress_mutex);
  if (!app.runtime->snapshot_progress) return json(nullptr);
  return json{{"received", app.runtime->snapshot_progress->received}, {"total", app.runtime->snapshot_progress->total}};
}

Result<json> open_pairing_window(const LanApp& app, const Token& token) {
  std::string until;
  {
    VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
    sqlite3* db = g.db.get();
    VPOS_TRY_ASSIGN(const bool is_client, lan_role_is(db, "client"));
    if (is_client) return fail("A paired client register cannot open a host pairing window");
    until = lan_time_after(std::chrono::seconds(600));
    VPOS_TRY(g.still_signed_in(app));
    auto tx = LanTransaction::begin(db);
    if (!tx) return wrap("Start LAN pairing window", tx.error());
    if (auto r = put_setting_text(db, "lan_sync_role", "host"); !r) return wrap("Enable LAN host role", r.error());
    if (auto r = put_setting_text(db, "lan_sync_pairing_until", until); !r)
      return wrap("Open LAN pairing window", r.error());
    VPOS_TRY(g.still_signed_in(app));
    if (auto r = tx->commit(); !r) return wrap("Finish LAN pairing window", r.error());
  }
  advertise_lan_register(app);
  return json(until);
}

Result<ordered_json> get_pending_pairings(const LanApp& app, const Token& token) {
  VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
  VPOS_TRY_ASSIGN(Stmt s, sql_prepare(g.db.get(), "Read pending LAN pairings",
                                      "SELECT request_id, peer_terminal_id, display_name, endpoint, verification_code, "
                                      "expires_at FROM lan_sync_pair_requests WHERE direction = 'incoming' AND status "
                                      "= 'pending' AND expires_at > $1 ORDER BY created_at ASC",
                                      lan_now()));
  ordered_json out = ordered_json::array();
  while (true) {
    VPOS_TRY_ASSIGN(bool row, sql_step(s, "Read pending LAN pairings"));
    if (!row) break;
    ordered_json r = ordered_json::object();
    for (int i = 0; i < 6; ++i)
      r[std::array{"request_id", "peer_terminal_id", "display_name", "endpoint", "verification_code",
                   "expires_at"}[i]] = s.text(i);
    out.push_back(std::move(r));
  }
  VPOS_TRY(g.still_signed_in(app));
  return out;
}

Result<json> approve_pairing(const LanApp& app, const std::string& request_id, const Token& token) {
  VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
  sqlite3* db = g.db.get();
  std::string peer, endpoint, secret, expires;
  {
    VPOS_TRY_ASSIGN(auto s, sql_row(db, "Read LAN pairing request",
                                    "SELECT peer_terminal_id, endpoint, secret, expires_at FROM "
                                    "lan_sync_pair_requests WHERE request_id = $1 AND direction = 'incoming' AND "
                                    "status = 'pending'",
                                    request_id));
    if (!s) return fail("This register pairing request is no longer pending");
    peer = s->text(0);
    endpoint = s->text(1);
    secret = s->text(2);
    expires = s->text(3);
  }
  auto t = lan_time_of(expires);
  if (!t || *t <= std::chrono::system_clock::now()) {
    VPOS_TRY(sql_run(db, "Expire LAN pairing request",
                     "UPDATE lan_sync_pair_requests SET status = 'denied' WHERE request_id = $1 AND direction = "
                     "'incoming' AND status = 'pending'",
                     request_id));
    return fail("This register pairing request has expired");
  }
  if (endpoint.empty()) return fail("The discovered register has no reachable LAN address");
  VPOS_TRY_ASSIGN(const bool is_host, lan_role_is(db, "host"));
  if (!is_host) return fail("Open the LAN pairing window on this register first");
  VPOS_TRY_ASSIGN(const int64_t H, host_terminal_code(db));
  {
    VPOS_TRY_ASSIGN(auto known, sql_int(db, "Check existing LAN register",
                                        "SELECT 1 FROM lan_sync_peers WHERE peer_terminal_id = $1", peer));
    if (known) return fail("This register is already paired with the host");
  }
  std::lock_guard codes(lan_code_assignment_mutex());
  VPOS_TRY_ASSIGN(auto M,
                  sql_int(db, "Read register codes", "SELECT COALESCE(MAX(terminal_code), 0) FROM lan_sync_peers"));
  int64_t C = next_register_code(H, M.value_or(0));
  if (C < 1 || C > kMaxRegisterCode) return fail("This store has reached its register-code limit");
  std::string now = lan_now();
  VPOS_TRY(g.still_signed_in(app));
  auto tx = LanTransaction::begin(db);
  if (!tx) return wrap("Start register approval", tx.error());
  VPOS_TRY(sql_run(db, "Save approved LAN register",
                   "INSERT INTO lan_sync_peers (peer_terminal_id, endpoint, invite_id, secret, terminal_code, "
                   "created_at) VALUES ($1, $2, $3, $4, $5, $6)",
                   peer, endpoint, request_id, secret, C, now));
  VPOS_TRY(sql_run(db, "Approve LAN pairing request",
                   "UPDATE lan_sync_pair_requests SET status = 'approved' WHERE request_id = $1 AND direction = "
                   "'incoming'",
                   request_id));
  VPOS_TRY(g.still_signed_in(app));
  if (auto r = tx->commit(); !r) return wrap("Finish register approval", r.error());
  return json(nullptr);
}

Result<json> deny_pairing(const LanApp& app, const std::string& request_id, const Token& token) {
  VPOS_TRY_ASSIGN(auto g, open_gate(app, token));
  sqlite3* db = g.db.get();
  VPOS_TRY(g.still_signed_in(app));
  VPOS_TRY(sql_run(db, "Deny LAN pairing request",
                   "UPDATE lan_sync_pair_requests SET status = 'denied' WHERE request_id = $1 AND direction = "
                   "'incoming' AND status = 'pending'",
                   request_id));
  if (sqlite3_changes(db) == 0) return fail("This register pairing request is no longer pending");
  VPOS_TRY(g.still_signed_in(app));
  return json(nullptr);
}

}  // namespace vpos
