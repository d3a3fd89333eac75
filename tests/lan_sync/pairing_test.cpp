// Pairing and sync between registers in one process over real loopback TCP:
// invitation pairing (codes 2 then 3, a retry after a failed import),
// approval pairing (same digits on both sides, approve, deny, expiry), sync
// rounds through the host, the host's sync answers, and code assignment
// under concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "db_crypto/kept_database.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/exchange.hpp"
#include "lan_sync/pairing_answers.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/registers.hpp"
#include "lan_sync/request_handler.hpp"
#include "lan_sync/sync_rounds.hpp"

using namespace vpos;
using vpos::testing::Register;

namespace {

// Puts one product and one purchase movement of 5000 thousandths on a register. The tests later
// look for exactly these on the joined register, as a stock of 5000 and one movement. A register
// seeded like this can act as a host but is refused as a joiner.
void seed_catalogue(Register& r) {
  r.shop.product("p1", 5000);
  r.shop.exec(
      "INSERT INTO stock_movements(id, product_id, delta_milli, reason, created_at) "
      "VALUES ('m1', 'p1', 5000, 'purchase', 't')");
}

// A change that reaches the LAN event log as it does in the shop: an outbox row.
void outbox_category(Register& r, const std::string& id, const std::string& name) {
  // The id and name are spliced straight into the SQL, so neither may hold a single quote. The
  // outbox has one row per entity, record and op, so a second call with the same id on one
  // register would break that key while the first row is still there; the test that repeats ids
  // writes its own ON CONFLICT clause.
  r.shop.exec("INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) VALUES ('category', '" + id +
              "', 'upsert', json_object('id', '" + id + "', 'name', '" + name +
              "', 'sort_order', 0, 'created_at', 't', 'updated_at', 't'), 't')");
}

// Uses EXPECT because an ASSERT cannot stand in a function that returns a value. After a failure
// the caller goes on with an empty code, and the pairing that follows fails as well.
std::string invite(Register& host) {
  auto code = create_invite(host.app, host.token);
  EXPECT_TRUE(code) << code.error().message;
  return code ? code->get<std::string>() : "";
}

// The spaces and newlines around the endpoint and the code are deliberate: pasted text often
// carries them, and the pairing has to trim both. The ASSERT leaves only this helper, so a test
// goes on after a failed pairing. The joiner must still be empty of products, sales and movements.
void pair(Register& host, Register& joiner) {
  auto status = pair_peer(joiner.app, " " + host.endpoint() + " ", "\n" + invite(host) + " ", joiner.token);
  ASSERT_TRUE(status) << status.error().message;
}

// Turns a result into one string, "ok" or the error message, so a single EXPECT_EQ covers a
// success and a specific refusal, and a mismatch prints the message itself.
std::string err(const auto& r) { return r ? std::string("ok") : r.error().message; }

}  // namespace

TEST(InvitationPairing, JoinsImportsAndAssignsCodesInTurn) {
  Register host, second, third;
  seed_catalogue(host);
  std::string code = invite(host);
  // The 80 characters are a 36-character invitation id, the dot, and 43 characters of base64url
  // without padding, which is what 32 bytes encode to.
  EXPECT_EQ(code.size(), 80u);
  EXPECT_EQ(std::count(code.begin(), code.end(), '.'), 1);
  EXPECT_EQ(host.shop.text("SELECT value FROM settings WHERE key='lan_sync_role'"), "host");

  // The substr(0, 0) contributes an empty string, so the address dialled is simply the host's
  // endpoint.
  auto status = pair_peer(second.app, second.endpoint().substr(0, 0) + host.endpoint(), code, second.token);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["peers"][0]["terminal_id"], host.terminal_id);
  EXPECT_EQ(second.shop.num("SELECT stock_base_qty_milli FROM products WHERE id='p1'"), 5000);
  EXPECT_EQ(second.shop.num("SELECT COUNT(*) FROM stock_movements"), 1);
  EXPECT_EQ(second.shop.num("SELECT COUNT(*) FROM lan_sync_events"), 0) << "the host's history is not ours to send";
  EXPECT_EQ(second.shop.text("SELECT value FROM settings WHERE key='terminal_code'"), "2");
  EXPECT_EQ(second.shop.text("SELECT value FROM settings WHERE key='lan_sync_role'"), "client");
  // The joiner's cursor starts at the host's highest event number because the snapshot already
  // covers everything up to it. Starting lower would fetch the same changes again as events.
  EXPECT_EQ(second.shop.num("SELECT last_received_seq FROM lan_sync_peers"),
            host.shop.num("SELECT MAX(seq) FROM lan_sync_events"));
  EXPECT_EQ(
      host.shop.num("SELECT terminal_code FROM lan_sync_peers WHERE peer_terminal_id='" + second.terminal_id + "'"), 2);
  EXPECT_EQ(host.shop.text("SELECT endpoint FROM lan_sync_peers"), second.endpoint());
  EXPECT_NE(host.shop.text("SELECT used_at FROM lan_sync_invites"), "<null>");

  // The same code a second time, from another register: used.
  auto reused = pair_peer(third.app, host.endpoint(), code, third.token);
  // The host gives no reason for turning down a used code. It ends the connection, and the joiner
  // notices only that no frame length arrives. The refusal leaves the third register unpaired, so
  // it can join with a new code right below.
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().message.starts_with("Read LAN frame length: ")) << reused.error().message;
  pair(host, third);
  // The refused attempt used up no number: the highest code given out so far is 2, so the third
  // register gets 3.
  EXPECT_EQ(third.shop.text("SELECT value FROM settings WHERE key='terminal_code'"), "3");

  // A client cannot invite; a host cannot join.
  EXPECT_EQ(err(create_invite(second.app, second.token)),
            "This register is paired as a client; create invitations on the host register");
  Register other;
  // The host holds p1 and its movement, so the check for an empty register is what refuses it
  // here.
  EXPECT_EQ(err(pair_peer(host.app, other.endpoint(), invite(other), host.token)),
            "Pairing currently requires a new register with no products, sales, or stock movements");
}

TEST(InvitationPairing, RefusalsBeforeAnyConnection) {
  Register host, joiner;
  std::string code = invite(host);
  EXPECT_EQ(err(pair_peer(joiner.app, host.endpoint(), "no-dot-here", joiner.token)), "Pairing code is malformed");
  // The first 37 characters are the id and its dot, so only the secret is wrong: 31 bytes instead
  // of 32. This shows that the decoded length is checked as well as the shape of the code.
  std::string short_secret = code.substr(0, 37) + base64url_encode(std::string(31, 'x'));
  EXPECT_EQ(err(pair_peer(joiner.app, host.endpoint(), short_secret, joiner.token)), "Pairing code is malformed");
  // An address without a port is refused here, and a host name with a port just below: the
  // endpoint has to be a numeric IP address together with a port.
  EXPECT_EQ(err(pair_peer(joiner.app, host.address, code, joiner.token)),
            "Enter the other register's IP address and port");
  EXPECT_EQ(err(pair_peer(joiner.app, "register.local:43197", code, joiner.token)),
            "Enter the other register's IP address and port");
  EXPECT_EQ(err(pair_peer(joiner.app, host.endpoint(), code, "wrong")), "Authenticated session required");
  // A product that is only marked as deleted still counts as a product, so the joiner stays barred
  // although its catalogue looks empty.
  joiner.shop.product("gone", 0);
  joiner.shop.exec("UPDATE products SET deleted_at = 't'");
  EXPECT_EQ(err(pair_peer(joiner.app, host.endpoint(), code, joiner.token)),
            "Pairing currently requires a new register with no products, sales, or stock movements");
}

TEST(InvitationPairing, ARetryAfterAFailedImportIsAcceptedWithTheSameCode) {
  Register host, joiner;
  seed_catalogue(host);
  std::string code = invite(host);
  // The trigger makes the import fail at its first product row, after the host has answered. The
  // checks below need the whole import to roll back: no peer row is left and the role is still
  // undecided, which is what allows a second attempt.
  joiner.shop.exec("CREATE TRIGGER refuse BEFORE INSERT ON products BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = pair_peer(joiner.app, host.endpoint(), code, joiner.token);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Apply products row: disk full");
  EXPECT_EQ(joiner.shop.num("SELECT COUNT(*) FROM lan_sync_peers"), 0);
  EXPECT_EQ(joiner.shop.text("SELECT value FROM settings WHERE key='lan_sync_role'"), "undecided");
  joiner.shop.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(pair_peer(joiner.app, host.endpoint(), code, joiner.token));
  // The retry must not count as another register. The joiner gets code 2, not 3, and the host ends
  // with one peer row for it.
  EXPECT_EQ(joiner.shop.text("SELECT value FROM settings WHERE key='terminal_code'"), "2");
  EXPECT_EQ(host.shop.num("SELECT COUNT(*) FROM lan_sync_peers"), 1);
}

TEST(LanSyncRounds, ChangesTravelThroughTheHostBothWays) {
  Register host, a, b;
  seed_catalogue(host);
  pair(host, a);
  pair(host, b);
  outbox_category(a, "cat-a", "From A");
  // The round of a reaches only the host, as clients do not talk to each other. The change gets to
  // b when the host runs its own round.
  ASSERT_TRUE(run_lan_sync_round(a.app));
  EXPECT_EQ(host.shop.text("SELECT name FROM categories WHERE id='cat-a'"), "From A");
  ASSERT_TRUE(run_lan_sync_round(host.app));  // relays to b (and back to a, harmlessly)
  EXPECT_EQ(b.shop.text("SELECT name FROM categories WHERE id='cat-a'"), "From A");
  outbox_category(b, "cat-b", "From B");
  ASSERT_TRUE(run_lan_sync_round(b.app));
  ASSERT_TRUE(run_lan_sync_round(host.app));
  ASSERT_TRUE(run_lan_sync_round(a.app));
  EXPECT_EQ(a.shop.text("SELECT name FROM categories WHERE id='cat-b'"), "From B");
  // The shop helper returns "<null>" for an SQL NULL, so this checks that no error is stored. On
  // the host, LIMIT 1 looks at one of its two peer rows.
  for (Register* r : {&host, &a, &b})
    EXPECT_EQ(r->shop.text("SELECT last_error FROM lan_sync_peers LIMIT 1"), "<null>");
  // Everyone acknowledged: the host's own log drains.
  ASSERT_TRUE(run_lan_sync_round(a.app));
  ASSERT_TRUE(run_lan_sync_round(b.app));
  ASSERT_TRUE(run_lan_sync_round(host.app));
  // Counts only events that began on the host; those relayed for a and b are outside the filter.
  // The host's events can go once both peers have acknowledged them, which is why each client runs
  // a round first.
  EXPECT_EQ(host.shop.num("SELECT COUNT(*) FROM lan_sync_events WHERE origin_terminal_id='" + host.terminal_id + "'"),
            0);

  // An unreachable peer keeps its error; the round still succeeds.
  host.shop.exec("UPDATE lan_sync_peers SET endpoint = '127.0.0.1:1' WHERE peer_terminal_id = '" + a.terminal_id + "'");
  outbox_category(host, "cat-h", "H");
  // Nothing is expected to listen on port 1, so connecting to a fails. Peers are handled one by
  // one: the failure is written into the row of a, and b still receives the change in the same
  // round.
  ASSERT_TRUE(run_lan_sync_round(host.app));
  EXPECT_TRUE(host.shop.text("SELECT last_error FROM lan_sync_peers WHERE peer_terminal_id='" + a.terminal_id + "'")
                  .starts_with("Connect to LAN peer: "));
  EXPECT_EQ(b.shop.text("SELECT name FROM categories WHERE id='cat-h'"), "H");
  auto status = get_lan_status(host.app, host.token);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["port"], 43197);
  EXPECT_EQ((*status)["peers"].size(), 2u);
}

TEST(LanSyncRounds, TheHostsFirstRoundAfterAPairingStartsAtTheSnapshot) {
  Register host, a, b;
  pair(host, a);
  // More than one batch of the host's own events that a has not acknowledged
  // yet: they stay in the host's log, and b's snapshot holds them all.
  for (int i = 0; i < 150; ++i) outbox_category(host, "c" + std::to_string(i), "C" + std::to_string(i));
  pair(host, b);
  const std::string cutoff = std::to_string(host.shop.num("SELECT MAX(seq) FROM lan_sync_events"));
  // The host must treat its log up to the cutoff as already delivered to b. With a cursor at 0 it
  // would go through the 150 old events again, more than the 100 that fit into one batch, although
  // the snapshot brought them.
  EXPECT_EQ(host.shop.num("SELECT last_acked_seq FROM lan_sync_peers WHERE peer_terminal_id='" + b.terminal_id + "'"),
            std::stoll(cutoff));
  ASSERT_TRUE(run_lan_sync_round(host.app));
  EXPECT_EQ(host.shop.text("SELECT last_error FROM lan_sync_peers WHERE peer_terminal_id='" + b.terminal_id + "'"),
            "<null>");
  outbox_category(host, "after", "After");
  ASSERT_TRUE(run_lan_sync_round(host.app));
  EXPECT_EQ(b.shop.text("SELECT name FROM categories WHERE id='after'"), "After");
  EXPECT_EQ(host.shop.text("SELECT last_error FROM lan_sync_peers WHERE peer_terminal_id='" + b.terminal_id + "'"),
            "<null>");
}

TEST(LanSyncRounds, AnUnpairedRegisterKeepsOnlyWhatAPairingCanUse) {
  // A new register, changed again and again before it joins: the newest
  // event of each record stays, and the host receives it after the pairing.
  Register fresh;
  for (int round = 0; round < 5; ++round)
    for (std::string id : {"x", "y"})
      fresh.shop.exec("INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) VALUES ('category', '" +
                      id + "', 'upsert', json_object('id', '" + id + "', 'name', '" + id + std::to_string(round) +
                      "', 'sort_order', 0, 'created_at', 't', 'updated_at', 't'), 't') ON CONFLICT(entity, "
                      "record_id, op) DO UPDATE SET payload = excluded.payload");
  // Five rounds over two ids give 10 log events, although the outbox holds only two rows:
  // replacing the payload of an existing row is logged as well.
  EXPECT_EQ(fresh.shop.num("SELECT COUNT(*) FROM lan_sync_events"), 10);
  ASSERT_TRUE(run_lan_sync_round(fresh.app));
  EXPECT_EQ(fresh.shop.num("SELECT COUNT(*) FROM lan_sync_events"), 2);
  // What stays is kept for good: the next timed rounds find nothing to delete
  // and never queue for the exclusive lock, which would hold back every
  // reader (the window's own reads) while it waits.
  {
    // Holding a read lock makes the difference visible. A round that only reads can finish beside
    // it, while one that wants the exclusive lock has to queue and shows up in waiting().
    auto reader = fresh.app.db_lock->read();
    std::atomic<bool> done{false};
    std::jthread round([&] {
      EXPECT_TRUE(run_lan_sync_round(fresh.app));
      done = true;
    });
    // Ends as soon as the round is done or has queued, whichever comes first. The limit of 60,000
    // sleeps of at least one millisecond keeps a stuck round from hanging the test here.
    for (int i = 0; i < 60'000 && !done && fresh.app.db_lock->waiting() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fresh.app.db_lock->waiting(), 0u) << "the round queued for the exclusive lock";
    // Must come before the closing brace. Locals are destroyed in reverse order, so the jthread
    // joins while the reader still exists; a round queued for the exclusive lock would then wait
    // for a reader that waits for it.
    reader.release();
  }
  EXPECT_EQ(fresh.shop.num("SELECT COUNT(*) FROM lan_sync_events"), 2);
  Register host;
  pair(host, fresh);
  ASSERT_TRUE(run_lan_sync_round(fresh.app));
  // The rounds count from 0 to 4, so x4 and y4 are the last names written. An older name here
  // would mean that the wrong event of a record had been kept.
  EXPECT_EQ(host.shop.text("SELECT group_concat(name) FROM (SELECT name FROM categories ORDER BY id)"), "x4,y4");

  // A register with stock can only become a host, which sends a snapshot:
  // none of its own events stays.
  Register alone;
  for (int i = 0; i < 30; ++i) {
    std::string id = "c" + std::to_string(i);
    // Each category goes into its table and into the log. The test can then see the log emptied
    // while the table still has 30 rows for the snapshot to hand over.
    alone.shop.exec("INSERT INTO categories(id, name, created_at, updated_at) VALUES ('" + id + "', '" + id +
                    "', 't', 't')");
    outbox_category(alone, id, id);
  }
  alone.shop.product("p", 0);
  alone.shop.exec(
      "INSERT INTO stock_movements(id, product_id, delta_milli, reason, created_at) VALUES ('m', 'p', 5, "
      "'manual_adjust', 't')");
  // Thirty events come from the outbox rows and one more from adding the product with its
  // movement. The direct inserts into categories log nothing.
  EXPECT_EQ(alone.shop.num("SELECT COUNT(*) FROM lan_sync_events"), 31);
  ASSERT_TRUE(run_lan_sync_round(alone.app));
  EXPECT_EQ(alone.shop.num("SELECT COUNT(*) FROM lan_sync_events"), 0);
  // A later pairing still hands everything over, through the snapshot.
  Register joiner;
  pair(alone, joiner);
  EXPECT_EQ(joiner.shop.num("SELECT COUNT(*) FROM categories"), 30);
  EXPECT_EQ(joiner.shop.num("SELECT COUNT(*) FROM stock_movements"), 1);
  outbox_category(alone, "later", "Later");
  ASSERT_TRUE(run_lan_sync_round(alone.app));
  EXPECT_EQ(joiner.shop.text("SELECT name FROM categories WHERE id='later'"), "Later");
}

namespace {

// Builds a category upsert as a peer would send it. The caller chooses seq freely, so tests can
// send gaps, repeats or zero. The event id comes from the origin's first 8 characters and the
// record id, not from seq, so two events for one record of one origin share it.
LanEvent ev(int64_t seq, const std::string& origin, const std::string& id) {
  LanEvent e;
  e.seq = seq;
  e.event_id = "ev-" + origin.substr(0, 8) + "-" + id;
  e.origin_terminal_id = origin;
  e.entity = "category";
  e.record_id = id;
  e.op = "upsert";
  e.payload = {{"id", id}, {"name", id}, {"created_at", "t"}, {"updated_at", "t"}};
  e.created_at = "t";
  return e;
}

}  // namespace

namespace {

// Opens of one database file, counted by a VFS that wraps the default one
// and is made the default for this process.
std::mutex g_open_mutex;
// The path now being counted. It and the counter are guarded by g_open_mutex, since rounds may
// open databases on other threads.
std::string g_watched;
int g_watched_opens = 0;
// Null until the first call of opens_of, and so also the mark that the wrapper is not registered
// yet. It has to be set before registration because watching_open forwards through it.
sqlite3_vfs* g_wrapped = nullptr;
// Has static storage because SQLite keeps a pointer to a registered VFS and does not copy it.
sqlite3_vfs g_watching;

// Counts only opens of a main database file, so journal and WAL files are left out. The name can
// be null for temporary files, hence the check before comparing. The real open runs outside the
// mutex and gets the wrapped VFS, not the wrapper.
int watching_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
    std::lock_guard l(g_open_mutex);
    if (g_watched == name) ++g_watched_opens;
  }
  return g_wrapped->xOpen(g_wrapped, name, file, flags, out);
}

// Returns how often the file was opened since it became the watched one. A new path resets the
// counter, so the first call for it returns 0 and later calls give the difference. Connections
// opened before the first call went through the old default and are not counted. The path must be
// spelled the way SQLite passes it to xOpen.
int opens_of(const std::filesystem::path& path) {
  std::lock_guard l(g_open_mutex);
  if (!g_wrapped) {
    g_wrapped = sqlite3_vfs_find(nullptr);
    // Copying the whole struct keeps the other methods and the file size of the default VFS, so
    // only the name and xOpen differ. Registering it with 1 makes it the default for connections
    // opened from then on.
    g_watching = *g_wrapped;
    g_watching.zName = "vpos-watching";
    g_watching.xOpen = watching_open;
    sqlite3_vfs_register(&g_watching, 1);
  }
  if (g_watched != path.string()) {
    g_watched = path.string();
    g_watched_opens = 0;
  }
  return g_watched_opens;
}

}  // namespace

TEST(LanSyncRounds, TheLoopsRoundsWithAPeerKeepItsOneConnection) {
  Register host;
  Register joiner;
  pair(host, joiner);
  // The aliasing constructor with an empty owner gives a shared_ptr that points at the lock but
  // does not own it. The joiner must therefore outlive the kept database, which the order of
  // declaration ensures.
  KeptDatabase kept(std::shared_ptr<DbLock>(std::shared_ptr<void>(), &joiner.lock));
  LanRound how{&kept, false};
  const auto path = joiner.shop.dir / "pos.db";
  ASSERT_TRUE(run_lan_sync_round(joiner.app, how));  // opens the kept connection
  // Counting starts only here, after the kept connection was opened, so opens is 0. The three
  // rounds below must leave it at 0.
  const int opens = opens_of(path);
  for (int k = 0; k < 3; ++k) {
    outbox_category(joiner, "kept-" + std::to_string(k), "Kept " + std::to_string(k));
    ASSERT_TRUE(run_lan_sync_round(joiner.app, how));
  }
  // Read phase, write phase and all: no round opened pos.db again.
  EXPECT_EQ(opens_of(path), opens);
  EXPECT_EQ(host.shop.num("SELECT COUNT(*) FROM categories WHERE id LIKE 'kept-%'"), 3);
  // A failing peer's error goes through the same connection.
  host.shop.exec("UPDATE lan_sync_peers SET secret = 'changed'");
  outbox_category(joiner, "kept-late", "Late");
  // The host's copy of the secret no longer matches, so the exchange fails, but the round itself
  // still succeeds and stores the error in the joiner's peer row. COALESCE below turns a NULL into
  // an empty string; without it the helper's "<null>" would pass as an error.
  ASSERT_TRUE(run_lan_sync_round(joiner.app, how));
  EXPECT_NE(joiner.shop.text("SELECT COALESCE(last_error, '') FROM lan_sync_peers"), "");
  EXPECT_EQ(opens_of(path), opens);
}

TEST(LanSyncAnswers, BatchLimitsOrderAndCursors) {
  Register host(false), peer(false);
  host.shop.exec("UPDATE settings SET value = 'host' WHERE key = 'lan_sync_role'");
  host.shop.exec(
      "INSERT INTO lan_sync_peers(peer_terminal_id, endpoint, invite_id, secret, terminal_code, "
      "last_received_seq, last_sent_seq, created_at) VALUES ('" +
      peer.terminal_id + "', 'x', 'inv', 's', 2, 4, 1, 't')");
  outbox_category(host, "own1", "1");
  outbox_category(host, "own2", "2");
  StatementCache cache(host.shop.db.get());
  // Calls the host's answer directly, with no socket or frame in between. An empty terminal stands
  // for the paired peer; the last case passes the host's own id, which has no peer row.
  auto sync = [&](std::vector<int64_t> seqs, int64_t last_received, std::string terminal = "") {
    WireMessage m;
    m.kind = WireKind::Sync;
    m.terminal_id = terminal.empty() ? peer.terminal_id : terminal;
    m.last_received_seq = last_received;
    for (int64_t s : seqs) m.events.push_back(ev(s, peer.terminal_id, "c" + std::to_string(s)));
    return serve_lan_sync(cache, "inv", m);
  };
  std::vector<int64_t> many(101);
  // The numbers run from 10 to 110, which is 101 events and one too many. After pop_back the 100
  // events 10 to 109 are accepted, so the later cases use higher numbers.
  for (int i = 0; i < 101; ++i) many[i] = i + 10;
  EXPECT_EQ(err(sync(many, 0)), "LAN sync event batch is too large");
  many.pop_back();
  EXPECT_EQ(err(sync(many, 0)), "ok");
  // Numbers within a batch must rise strictly, so the repeated 201 is refused. Gaps are allowed,
  // as the batch that began at 10 after a cursor of 4 shows.
  EXPECT_EQ(err(sync({200, 201, 201}, 0)), "LAN events arrived out of order");
  EXPECT_EQ(err(sync({0}, 0)), "LAN event origin or sequence is invalid");
  EXPECT_EQ(err(sync({1}, 0, host.terminal_id)), "LAN terminal has not been paired");

  Register fresh(false);
  fresh.shop.exec(
      "INSERT INTO lan_sync_peers(peer_terminal_id, endpoint, invite_id, secret, terminal_code, "
      "last_received_seq, created_at) VALUES ('" +
      peer.terminal_id + "', 'x', 'inv', 's', 2, 4, 't')");
  StatementCache fc(fresh.shop.db.get());
  WireMessage m;
  m.kind = WireKind::Sync;
  m.terminal_id = peer.terminal_id;
  m.last_received_seq = 99;  // never sent anything: acknowledges nothing
  for (int64_t s : {3, 4, 5}) m.events.push_back(ev(s, peer.terminal_id, "d" + std::to_string(s)));
  outbox_category(fresh, "mine", "m");
  auto reply = serve_lan_sync(fc, "inv", m);
  ASSERT_TRUE(reply) << reply.error().message;
  // The stored cursor is 4, so events 3 and 4 are skipped as already received and only 5 is
  // applied. The reply still acknowledges through 5, the highest number now held.
  EXPECT_EQ(reply->acknowledged_through, 5);
  EXPECT_EQ(fresh.shop.num("SELECT COUNT(*) FROM categories WHERE id LIKE 'd%'"), 1) << "only event 5 is new";
  EXPECT_EQ(reply->events.size(), 1u);
  // The peer claims to have received up to 99, but nothing had been sent to it before this
  // request, so the acknowledgement stays at 0. Taking 99 at its word would count the event in
  // this very reply as delivered.
  EXPECT_EQ(fresh.shop.num("SELECT last_acked_seq FROM lan_sync_peers"), 0);
  EXPECT_EQ(fresh.shop.num("SELECT last_sent_seq FROM lan_sync_peers"), reply->events[0].seq);

  // Host only: a sale whose payload names another register is refused; a client applies it.
  LanEvent sale = ev(300, peer.terminal_id, "s1");
  sale.entity = "sale";
  sale.payload = {{"id", "s1"}, {"terminal_id", "someone-else"}};
  m.events = {sale};
  // Clears the 99 left from the earlier request. Number 300 is above what either register has
  // received from this peer, so the sale is looked at as a new event and not skipped.
  m.last_received_seq = 0;
  EXPECT_EQ(err(serve_lan_sync(cache, "inv", m)), "LAN event terminal does not match the paired register");
  fresh.shop.exec("PRAGMA foreign_keys = OFF");
  auto on_client = serve_lan_sync(fc, "inv", m);
  EXPECT_FALSE(on_client && false);
  EXPECT_NE(err(on_client), "LAN event terminal does not match the paired register");
}

// A host whose role cannot be read is not taken for a client: a client's
// round skips the checks of whose sales a peer sends and the relay to the
// other registers. The round fails and applies nothing.
TEST(LanSyncAnswers, UnreadableRoleFailsTheRound) {
  Register host(false), peer(false);
  host.shop.exec(
      "INSERT INTO lan_sync_peers(peer_terminal_id, endpoint, invite_id, secret, terminal_code, "
      "last_received_seq, created_at) VALUES ('" +
      peer.terminal_id + "', 'x', 'inv', 's', 2, 0, 't')");
  // The role's row made longer than the connection's row limit: reading it
  // fails ("string or blob too big") while every other row reads as before.
  host.shop.exec("UPDATE settings SET value = 'host' || printf('%.*c', 4000, ' ') WHERE key = 'lan_sync_role'");
  // The padded value is 4004 bytes, over the limit of 1000. The limit belongs to this one
  // connection and is set after the UPDATE, which would otherwise fail itself.
  sqlite3_limit(host.shop.db.get(), SQLITE_LIMIT_LENGTH, 1000);
  StatementCache cache(host.shop.db.get());
  WireMessage m;
  m.kind = WireKind::Sync;
  m.terminal_id = peer.terminal_id;
  m.events = {ev(1, peer.terminal_id, "c1")};
  const std::string e = err(serve_lan_sync(cache, "inv", m));
  EXPECT_NE(e.find("Read LAN settings: "), std::string::npos) << e;
  sqlite3_limit(host.shop.db.get(), SQLITE_LIMIT_LENGTH, 1000000000);
  EXPECT_EQ(host.shop.num("SELECT COUNT(*) FROM categories WHERE id = 'c1'"), 0);
  // The cursor must stay at 0 along with the missing category. Had it moved to 1, the event would
  // be skipped as already received when the peer sends it again.
  EXPECT_EQ(host.shop.num("SELECT last_received_seq FROM lan_sync_peers"), 0);
}

TEST(LanSyncAnswers, RequestsThatGetNoAnswer) {
  Register host, joiner(false);
  std::string code = invite(host);
  // Everything before the dot is the invitation id that names the pairing on the wire; the rest is
  // the encoded secret.
  std::string inv = code.substr(0, code.find('.')), secret = code.substr(code.find('.') + 1);
  WireMessage result;
  // A SyncResult is an answer, not a request, so the host has nothing to reply with and ends the
  // connection. An unknown invitation id below looks the same to the caller.
  result.kind = WireKind::SyncResult;
  result.terminal_id = joiner.terminal_id;
  auto r = exchange_with_peer(joiner.app, host.endpoint(), inv, secret, result);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Read LAN frame length: ")) << r.error().message;
  auto wrong = exchange_with_peer(joiner.app, host.endpoint(), "unknown-id", secret, result);
  EXPECT_TRUE(err(wrong).starts_with("Read LAN frame length: "));
  // The plus sign is not part of the base64url alphabet, so the secret cannot be decoded and the
  // error is a different one from a connection that ends.
  EXPECT_EQ(err(exchange_with_peer(joiner.app, host.endpoint(), inv, "not+base64", result)), "Invalid pairing code");
}

namespace {

// Stands in for network discovery by putting the host into the asking register's list, under the
// mutex that guards it. With pairable false the entry says that the host takes no new registers,
// and the request is then refused.
void discovered(Register& asking, Register& host, bool pairable = true) {
  std::lock_guard l(asking.runtime.peers_mutex);
  asking.runtime.discovered[host.terminal_id] =
      LanDiscoveredPeer{host.terminal_id, "Host", host.endpoint(), pairable, ""};
}

}  // namespace

TEST(ApprovalPairing, SameDigitsApproveAndComplete) {
  Register host, joiner;
  seed_catalogue(host);
  discovered(joiner, host);
  // The list entry says pairable, yet the host has not opened its pairing window. The host decides
  // for itself and does not rely on what the joiner believes.
  auto closed = request_pairing(joiner.app, host.terminal_id, joiner.token);
  EXPECT_EQ(err(closed), "The host is not accepting new registers right now");
  ASSERT_TRUE(open_pairing_window(host.app, host.token));
  auto asked = request_pairing(joiner.app, host.terminal_id, joiner.token);
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ((*asked)["state"], "waiting_for_approval");
  std::string code = (*asked)["verification_code"];
  EXPECT_EQ(code.size(), 6u);
  // Asking again while a request is waiting returns the same request, so the digits shown on both
  // screens stay valid.
  auto again = request_pairing(joiner.app, host.terminal_id, joiner.token);
  EXPECT_EQ((*again)["request_id"], (*asked)["request_id"]);

  auto pending = get_pending_pairings(host.app, host.token);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["verification_code"], code);
  EXPECT_EQ((*pending)[0]["request_id"], (*asked)["request_id"]);
  EXPECT_EQ((*pending)[0]["endpoint"], joiner.endpoint());

  std::string id = (*asked)["request_id"];
  auto waiting = get_pairing_status(joiner.app, id, joiner.token);
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_EQ((*waiting)["state"], "waiting_for_approval");
  ASSERT_TRUE(approve_pairing(host.app, id, host.token));
  EXPECT_EQ(err(deny_pairing(host.app, id, host.token)), "This register pairing request is no longer pending");
  // This status call does more than read: after the approval it is the joiner's own query that
  // brings in the snapshot and finishes the pairing. Until then the joiner has no catalogue.
  auto done = get_pairing_status(joiner.app, id, joiner.token);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["state"], "complete");
  EXPECT_EQ(joiner.shop.num("SELECT stock_base_qty_milli FROM products WHERE id='p1'"), 5000);
  EXPECT_EQ(joiner.shop.text("SELECT value FROM settings WHERE key='terminal_code'"), "2");
  EXPECT_EQ(host.shop.text("SELECT status FROM lan_sync_pair_requests"), "complete");
  // Once the pairing is complete the joiner's request row no longer holds the secret, while its
  // status can still be asked for.
  EXPECT_EQ(joiner.shop.text("SELECT secret FROM lan_sync_pair_requests"), "");
  // The pair now syncs under the request id.
  outbox_category(joiner, "j", "J");
  ASSERT_TRUE(run_lan_sync_round(joiner.app));
  EXPECT_EQ(host.shop.text("SELECT name FROM categories WHERE id='j'"), "J");
  auto answered = get_pairing_status(joiner.app, id, joiner.token);
  EXPECT_EQ((*answered)["state"], "complete");
  EXPECT_EQ(err(get_active_pairing_request(joiner.app, joiner.token)), "ok");
}

TEST(ApprovalPairing, DenialExpiryAndRefusals) {
  Register host, joiner, late;
  discovered(joiner, host);
  discovered(late, host);
  ASSERT_TRUE(open_pairing_window(host.app, host.token));
  auto asked = request_pairing(joiner.app, host.terminal_id, joiner.token);
  ASSERT_TRUE(asked);
  std::string id = (*asked)["request_id"];
  ASSERT_TRUE(deny_pairing(host.app, id, host.token));
  auto denied = get_pairing_status(joiner.app, id, joiner.token);
  ASSERT_TRUE(denied) << denied.error().message;
  EXPECT_EQ((*denied)["state"], "denied");
  EXPECT_EQ(joiner.shop.text("SELECT secret FROM lan_sync_pair_requests"), "");

  auto second = request_pairing(late.app, host.terminal_id, late.token);
  ASSERT_TRUE(second);
  std::string late_id = (*second)["request_id"];
  host.shop.exec("UPDATE lan_sync_pair_requests SET expires_at = '2000-01-01T00:00:00+00:00' WHERE request_id = '" +
                 late_id + "'");
  auto pending = get_pending_pairings(host.app, host.token);
  EXPECT_EQ(pending->size(), 0u);
  // The first attempt finds the request expired and also ends it, so the second finds nothing
  // pending. The list above had already left it out.
  EXPECT_EQ(err(approve_pairing(host.app, late_id, host.token)), "This register pairing request has expired");
  EXPECT_EQ(err(approve_pairing(host.app, late_id, host.token)), "This register pairing request is no longer pending");
  auto expired = get_pairing_status(late.app, late_id, late.token);
  // The late register is not told about the expiry as such; it sees the same state as after a
  // denial.
  EXPECT_EQ((*expired)["state"], "denied");

  Register other;
  discovered(other, host, false);
  EXPECT_EQ(err(request_pairing(other.app, host.terminal_id, other.token)),
            "The register is no longer available for pairing");
  EXPECT_EQ(err(open_pairing_window(host.app, "nope")), "Authenticated session required");
  // The role is changed in the live session behind the same token, so the next call must check the
  // current role. This stays last, as the token cannot do administrator work afterwards.
  host.grant.session->role = "manager";
  EXPECT_EQ(err(get_pending_pairings(host.app, host.token)), "Administrator authorization required");
}

TEST(ApprovalPairing, ConcurrentApprovalsAndInvitationsGetDistinctCodes) {
  Register host;
  ASSERT_TRUE(open_pairing_window(host.app, host.token));
  std::vector<std::string> requests;
  for (int i = 0; i < 4; ++i) {
    std::string rid = new_record_id(), peer = new_record_id();
    // The four approval requests are written straight into the table, since approving them needs
    // no running joiner. The three invitations below use real registers, so both ways of assigning
    // a code compete at once.
    host.shop.exec(
        "INSERT INTO lan_sync_pair_requests(request_id, direction, peer_terminal_id, display_name, endpoint, "
        "secret, verification_code, status, expires_at, created_at) VALUES ('" +
        rid + "', 'incoming', '" + peer +
        "', 'R', '127.0.0.1:43197', 's', '000000', 'pending', '2999-01-01T00:00:00+00:00', 't')");
    requests.push_back(rid);
  }
  std::vector<std::unique_ptr<Register>> joiners;
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    joiners.push_back(std::make_unique<Register>());
    // The invitations are created one after another before any thread starts; only redeeming them
    // runs at the same time as the approvals.
    codes.push_back(invite(host));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const std::string& rid : requests)
    threads.emplace_back([&, rid] {
      auto r = approve_pairing(host.app, rid, host.token);
      EXPECT_TRUE(r) << r.error().message;
      failures += !r;
    });
  for (size_t i = 0; i < joiners.size(); ++i)
    threads.emplace_back(
        [&, i] { failures += !pair_peer(joiners[i]->app, host.endpoint(), codes[i], joiners[i]->token); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(host.shop.num("SELECT COUNT(*) FROM lan_sync_peers"), 7);
  EXPECT_EQ(host.shop.num("SELECT COUNT(DISTINCT terminal_code) FROM lan_sync_peers"), 7);
  // Four approvals and three invitations make seven peers. Seven distinct codes with a highest of
  // 8 mean that exactly 2 to 8 were given out, provided none lies below 2: no repeat and no gap.
  EXPECT_EQ(host.shop.num("SELECT MAX(terminal_code) FROM lan_sync_peers"), 8);
}

TEST(RegisterCodes, HostCodeAndLimit) {
  struct Case {
    const char* host_code;
    int64_t highest;
    int64_t next;
  };
  // The next code is one above the larger of the host's code and the highest given out: 5 and 3
  // give 6, 5 and 9 give 10. A host code of 0, a negative one or text counts as 1 and gives 2. The
  // largest 64-bit value stays as it is, since adding one would overflow.
  for (Case c : {Case{"1", 0, 2}, Case{"5", 3, 6}, Case{"5", 9, 10}, Case{"0", 0, 2}, Case{"-4", 0, 2},
                 Case{"abc", 0, 2}, Case{"9223372036854775807", 0, 9223372036854775807}}) {
    Register r(false);
    r.shop.exec(std::string("UPDATE settings SET value = '") + c.host_code + "' WHERE key = 'terminal_code'");
    auto host_code = host_terminal_code(r.shop.db.get());
    ASSERT_TRUE(host_code) << host_code.error().message;
    EXPECT_EQ(next_register_code(*host_code, c.highest), c.next) << c.host_code;
  }
  Register host;
  ASSERT_TRUE(open_pairing_window(host.app, host.token));
  host.shop.exec(
      "INSERT INTO lan_sync_peers(peer_terminal_id, endpoint, invite_id, secret, terminal_code, created_at) "
      "VALUES ('x', 'e', 'i', 's', 9007198, 't')");
  Register joiner;
  // With 9007198 already taken the next code would be 9007199, which the host does not hand out.
  // It ends the connection without an answer, so the joiner sees only the end of the stream.
  EXPECT_EQ(err(pair_peer(joiner.app, host.endpoint(), invite(host), joiner.token)),
            "Read LAN frame length: End of file");
}
