// The frontend transaction against a real migrated pos.db: one at a time,
// tokens, sessions, idle and watchdog rollback, statement refusals, and a
// transaction that SQLite rolled back by itself staying dead.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/page_sql.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/startup_warning.hpp"
#include "db_crypto/helpers.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

using namespace vpos;
namespace fs = std::filesystem;

namespace {

// Gives each test its own database, lock, grant and hand-driven clock. dir must stay declared
// before db_path, which is initialised from it.
struct Fixture {
  vpos::testing::TempDir dir;
  fs::path db_path = dir / "pos.db";
  std::shared_ptr<FrontendTransactionState> state = std::make_shared<FrontendTransactionState>();
  DbLock lock;
  DataAccessGrant grant;
  // Stands in for the steady clock through state->now, so tests pass idle limits by adding to it
  // instead of sleeping.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  int notified = 0;

  // Throws on failure because GoogleTest's ASSERT macros can't be used in a constructor. WAL mode
  // lets committed_notes read from a second connection while a transaction has unsaved writes, and
  // the UNIQUE body supplies the conflict that one test needs.
  Fixture() {
    auto db = sqlite_open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!run_migrations(db->get())) throw std::runtime_error("migrations");
    if (!sqlite_exec(db->get(),
                     "PRAGMA journal_mode=WAL; CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT UNIQUE)"))
      throw std::runtime_error("fixture");
    // Both callbacks hold this, so a Fixture must not be copied or moved once it is built.
    state->now = [this] { return clock; };
    state->notify_lan_sync = [this] { ++notified; };
    grant.session = SessionIdentity{"emp-1", "manager", "session-1"};
  }
  // Without a session the transaction is bound to none, and revoking access later does not end it.
  // With one, the id has to match the grant's "session-1".
  Result<json> begin(std::optional<std::string> session = std::nullopt) {
    return begin_transaction(*state, lock, grant, session, db_path);
  }
  Result<json> exec(const std::string& token, const std::string& sql, json values = json::array()) {
    return transaction_execute(*state, grant, TransactionRequest{token, sql, std::move(values)});
  }
  Result<json> select(const std::string& token, const std::string& sql, json values = json::array()) {
    return transaction_select(*state, grant, TransactionRequest{token, sql, std::move(values)});
  }
  // Rows visible to another connection (committed data).
  int64_t committed_notes() {
    // A fresh connection sees only what has been committed, which is how the tests tell a pending
    // write from a lasting one.
    auto db = sqlite_open(db_path, SQLITE_OPEN_READONLY);
    return **sqlite_query_int(db->get(), "SELECT COUNT(*) FROM notes");
  }
  // Tries to take the write lock for one millisecond. The result is a temporary, so a lock that
  // was obtained is given back at once and the probe leaves things as they were.
  bool lock_free() { return lock.try_write_for(std::chrono::milliseconds(1)).has_value(); }
};

// Turns success into "ok", so one comparison checks both that a call failed and which message it
// gave.
std::string msg(const Result<json>& r) { return r ? std::string("ok") : r.error().message; }

}  // namespace

TEST(FrontendTransaction, CommitWritesTracksStockAndNotifies) {
  Fixture f;
  auto token = f.begin();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->get<std::string>().size(), 36u);
  // The write lock is taken by begin and kept between calls until the transaction ends.
  EXPECT_FALSE(f.lock_free());
  auto r = f.exec(*token, "INSERT INTO notes(body) VALUES ($1), ($2)", json::array({"a", "b"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, json({{"rowsAffected", 2}}));
  // SQLite's change counter keeps its old value over a CREATE TABLE, so reading it directly would
  // repeat the 2 from the insert above. A statement that changes no rows must report 0.
  EXPECT_EQ(*f.exec(*token, "CREATE TABLE scratch(x)"), json({{"rowsAffected", 0}}));
  EXPECT_EQ(*f.select(*token, "SELECT body FROM notes ORDER BY body"), json::parse(R"([{"body":"a"},{"body":"b"}])"));
  // A product written here becomes a negative-stock episode at commit.
  ASSERT_TRUE(f.exec(*token,
                     "INSERT INTO products(id, sku, title, stock_base_qty_milli, created_at, updated_at) "
                     "VALUES ('p1', 's1', 'Tea', -1000, 'x', 'x')"));
  // The transaction already holds two notes, yet another connection still counts none.
  EXPECT_EQ(f.committed_notes(), 0);
  ASSERT_TRUE(commit_transaction(*f.state, f.grant, *token));
  EXPECT_EQ(f.committed_notes(), 2);
  EXPECT_EQ(f.notified, 1);
  EXPECT_TRUE(f.lock_free());
  auto db = sqlite_open(f.db_path, SQLITE_OPEN_READONLY);
  // The stock of -1000 opened one episode, and the table of pending changes is empty again, so the
  // tracking ran as part of the commit.
  EXPECT_EQ(**sqlite_query_int(db->get(), "SELECT COUNT(*) FROM negative_stock_episodes WHERE product_id = 'p1'"), 1);
  EXPECT_EQ(**sqlite_query_int(db->get(), "SELECT COUNT(*) FROM negative_stock_dirty"), 0);

  // After the commit, all four operations refuse the old token in the same way, including a second
  // commit and a late rollback.
  for (auto& after : {f.exec(*token, "SELECT 1"), f.select(*token, "SELECT 1"),
                      commit_transaction(*f.state, f.grant, *token), rollback_transaction(*f.state, *token)})
    EXPECT_EQ(msg(after), "Database transaction is not active");
}

TEST(FrontendTransaction, OneAtATimeAndIdleRollback) {
  Fixture f;
  auto first = f.begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE(f.exec(*first, "INSERT INTO notes(body) VALUES ('first')"));
  // A second begin is refused at once; it does not queue for the lock that the open transaction
  // holds.
  EXPECT_EQ(msg(f.begin()), "Another database transaction is already in progress");
  EXPECT_EQ(msg(f.exec("other-token", "INSERT INTO notes(body) VALUES ('x')")), "Database transaction token mismatch");
  EXPECT_EQ(msg(rollback_transaction(*f.state, "other-token")), "Database transaction token mismatch");
  // The count of 1 shows that the calls with the wrong token neither added a row nor ended the
  // transaction.
  EXPECT_EQ(f.select(*first, "SELECT COUNT(*) AS n FROM notes")->at(0)["n"], 1);

  // One second short of the limit, the first transaction still blocks a new one.
  f.clock += std::chrono::seconds(299);
  EXPECT_EQ(msg(f.begin()), "Another database transaction is already in progress");
  ASSERT_TRUE(f.select(*first, "SELECT 1"));  // activity moves the idle clock
  // Exactly 300 s after the select, the transaction counts as abandoned. The next begin rolls it
  // back itself and takes over, with no watchdog running.
  f.clock += std::chrono::seconds(300);
  auto second = f.begin();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*second, *first);
  // The old token now meets somebody else's open transaction, so the answer is a mismatch and not
  // "not active".
  EXPECT_EQ(msg(f.exec(*first, "SELECT 1")), "Database transaction token mismatch");
  ASSERT_TRUE(rollback_transaction(*f.state, *second));
  EXPECT_EQ(f.committed_notes(), 0);  // the abandoned write was rolled back
}

TEST(FrontendTransaction, FailedStatementsAndCommitKeepTheTransaction) {
  Fixture f;
  auto t = f.begin();
  ASSERT_TRUE(f.exec(*t, "INSERT INTO notes(body) VALUES ('kept')"));
  EXPECT_EQ(msg(f.exec(*t, "INSERT INTO nowhere VALUES (1)")), "Execute transaction query: no such table: nowhere");
  EXPECT_EQ(msg(f.select(*t, "SELEC 1")), "Select transaction query: near \"SELEC\": syntax error");
  // Neither failed statement undid the earlier insert; the caller may go on after an error.
  EXPECT_EQ(f.select(*t, "SELECT COUNT(*) AS n FROM notes")->at(0)["n"], 1);
  // The tracker fails, so the commit does; the transaction stays open.
  ASSERT_TRUE(f.exec(*t, "DROP TABLE negative_stock_dirty"));
  auto c = commit_transaction(*f.state, f.grant, *t);
  // rfind with position 0 tests for a prefix, which leaves the end of SQLite's own message open.
  EXPECT_EQ(msg(c).rfind("Read stock tracking changes: no such table", 0), 0u) << msg(c);
  EXPECT_EQ(f.notified, 0);
  // A failed commit keeps the lock and sends no notification. The caller still has to roll back,
  // or other writers stay shut out.
  EXPECT_FALSE(f.lock_free());
  ASSERT_TRUE(rollback_transaction(*f.state, *t));
  EXPECT_TRUE(f.lock_free());
  EXPECT_EQ(f.committed_notes(), 0);
}

TEST(FrontendTransaction, RefusesControlStatementsAndStatementLists) {
  Fixture f;
  auto t = f.begin();
  // Letter case, leading spaces and comments do not hide the keyword. END belongs here because
  // SQLite treats it as COMMIT.
  for (std::string sql :
       {"COMMIT", "commit transaction", "  /* c */ END", "-- x\nBEGIN IMMEDIATE", "ROLLBACK", "rollback transaction"}) {
    auto r = f.exec(*t, sql);
    EXPECT_EQ(msg(r), "Execute transaction query: transaction control statements are not allowed") << sql;
  }
  EXPECT_EQ(msg(f.exec(*t, "INSERT INTO notes(body) VALUES ('a'); INSERT INTO notes(body) VALUES ('b')")),
            "Execute transaction query: only one SQL statement is allowed per call");
  EXPECT_EQ(msg(f.select(*t, "SELECT 1; COMMIT")),
            "Select transaction query: only one SQL statement is allowed per call");
  // A query made up of a comment alone is an error, not a statement that affects no rows.
  EXPECT_EQ(msg(f.exec(*t, "-- nothing")), "Execute transaction query: the query holds no SQL statement");
  // A trailing ";" and comments are one statement; savepoints stay inside.
  ASSERT_TRUE(f.exec(*t, "SAVEPOINT sp;  -- done"));
  ASSERT_TRUE(f.exec(*t, "INSERT INTO notes(body) VALUES ('gone')"));
  // ROLLBACK TO undoes the 'gone' row but leaves the outer transaction open, so it has to be told
  // apart from the plain ROLLBACK refused above.
  ASSERT_TRUE(f.exec(*t, "ROLLBACK TO sp"));
  ASSERT_TRUE(f.exec(*t, "RELEASE sp"));
  ASSERT_TRUE(f.exec(*t, "INSERT INTO notes(body) VALUES ('one')"));
  EXPECT_EQ(f.committed_notes(), 0);  // still inside the transaction
  ASSERT_TRUE(commit_transaction(*f.state, f.grant, *t));
  // Only 'one' arrives: 'gone' was undone by the savepoint, and the refused two-statement call
  // inserted neither 'a' nor 'b'.
  EXPECT_EQ(f.committed_notes(), 1);
}

// The page's SQL reaches no other file, no extension and none of
// fts3_tokenizer's native pointers here either (an attached file's rows
// were committed with the transaction).
TEST(FrontendTransaction, RefusesFilesExtensionsAndTokenizerPointers) {
  Fixture f;
  auto t = f.begin();
  ASSERT_TRUE(t);
  const fs::path other = f.dir / "other.db";
  // Text exactly as long as a native pointer, the size that the two-argument form of
  // fts3_tokenizer expects. Binding it as a value checks that the refusal does not depend on
  // literals in the SQL.
  const json pointer = std::string(sizeof(void*), 'A');
  struct Attack {
    std::string query;
    json values = json::array();
  };
  for (const Attack& attack : std::vector<Attack>{
           {"ATTACH '" + other.string() + "' AS o"},
           {"ATTACH ? AS o", json::array({other.string()})},
           {"DETACH main"},
           {"SELECT hex(fts3_tokenizer('simple')) AS p"},
           {"SELECT fts3_tokenizer('simple', x'4141414141414141')"},
           {"SELECT fts3_tokenizer($1, $2)", json::array({"simple", pointer})},
           {"SELECT load_extension('/nonexistent/x')"},
       }) {
    // Each query goes through both execute and select, since a guard on one path alone would leave
    // the other open to the same SQL.
    EXPECT_EQ(msg(f.exec(*t, attack.query, attack.values)),
              std::string("Execute transaction query: ") + kPageSqlRefused)
        << attack.query;
    EXPECT_EQ(msg(f.select(*t, attack.query, attack.values)),
              std::string("Select transaction query: ") + kPageSqlRefused)
        << attack.query;
  }
  // No refused ATTACH may leave a database file behind, whether its path was a literal or a bound
  // value.
  EXPECT_FALSE(fs::exists(other));
  // Naming a built-in tokenizer in a table definition still works; what is refused is the SQL
  // function. The transaction also remains usable after all those refusals and can commit.
  ASSERT_TRUE(f.exec(*t, "CREATE VIRTUAL TABLE words USING fts3(x, tokenize=simple)"));
  ASSERT_TRUE(f.exec(*t, "INSERT INTO words(x) VALUES ('kept')"));
  ASSERT_TRUE(f.exec(*t, "INSERT INTO notes(body) VALUES ('kept')"));
  ASSERT_TRUE(commit_transaction(*f.state, f.grant, *t));
  EXPECT_EQ(f.committed_notes(), 1);
}

TEST(FrontendTransaction, RolledBackBySqliteStaysDead) {
  Fixture f;
  auto t = f.begin();
  ASSERT_TRUE(f.exec(*t, "INSERT INTO notes(body) VALUES ('dup')"));
  // OR ROLLBACK makes SQLite end the whole transaction on the UNIQUE conflict. The first 'dup' is
  // lost and the connection returns to autocommit, while the state still holds the transaction and
  // its lock.
  EXPECT_EQ(msg(f.exec(*t, "INSERT OR ROLLBACK INTO notes(body) VALUES ('dup')")),
            "Execute transaction query: UNIQUE constraint failed: notes.body");
  const std::string dead = "Database transaction was rolled back by the database; roll it back and start again";
  // Without the guard this would run in autocommit mode and persist at once.
  EXPECT_EQ(msg(f.exec(*t, "INSERT INTO notes(body) VALUES ('after')")), dead);
  EXPECT_EQ(msg(f.select(*t, "SELECT 1")), dead);
  EXPECT_EQ(msg(commit_transaction(*f.state, f.grant, *t)), dead);
  EXPECT_EQ(f.committed_notes(), 0);
  // The lock stays held until the caller rolls back, so the caller learns of the loss before
  // another transaction can begin.
  EXPECT_FALSE(f.lock_free());
  // Rollback has to succeed here although SQLite has nothing left to roll back and would answer a
  // plain ROLLBACK with an error.
  auto r = rollback_transaction(*f.state, *t);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(f.lock_free());
  EXPECT_EQ(f.committed_notes(), 0);
  ASSERT_TRUE(f.begin());  // a new one starts normally
}

TEST(FrontendTransaction, SessionBindingAndRevocation) {
  Fixture f;
  // An empty id is not treated as "no session": it is refused just like a stale one, and neither
  // attempt leaves the lock taken.
  EXPECT_EQ(msg(f.begin(std::string(""))), "Authenticated session required");
  EXPECT_EQ(msg(f.begin(std::string("stale"))), "Authenticated session required");
  EXPECT_TRUE(f.lock_free());

  auto t = f.begin(std::string("session-1"));
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(f.exec(*t, "INSERT INTO notes(body) VALUES ('x')"));
  // False means that nothing was rolled back, because the session the transaction is bound to is
  // still valid.
  EXPECT_FALSE(rollback_frontend_transaction(*f.state, f.grant));  // session still valid
  // Invalidating the grant makes execute and commit refuse, but does not by itself end the
  // transaction. That takes the rollback made during the revocation below.
  invalidate_data_access_grants(f.grant);
  EXPECT_EQ(msg(f.exec(*t, "INSERT INTO notes(body) VALUES ('y')")), "Authenticated session required");
  EXPECT_EQ(msg(commit_transaction(*f.state, f.grant, *t)), "Authenticated session required");
  // Revoking the session through the access module rolls the transaction back.
  ASSERT_TRUE(revoke_data_access(f.grant, [&] { EXPECT_TRUE(rollback_frontend_transaction(*f.state, f.grant)); }));
  // The message changes from "session required" to "not active", which shows that the transaction
  // is gone and not merely blocked.
  EXPECT_EQ(msg(f.exec(*t, "SELECT 1")), "Database transaction is not active");
  EXPECT_TRUE(f.lock_free());
  EXPECT_EQ(f.committed_notes(), 0);

  // A transaction bound to no session is never ended this way.
  auto u = f.begin();
  ASSERT_TRUE(u);
  // The grant is still revoked at this point, yet the unbound transaction is left open and the
  // next statement runs.
  EXPECT_FALSE(rollback_frontend_transaction(*f.state, f.grant));
  ASSERT_TRUE(f.exec(*u, "SELECT 1"));
}

TEST(FrontendTransaction, SessionRevokedDuringAStatementDiscardsItsOutcome) {
  Fixture f;
  auto t = f.begin(std::string("session-1"));
  ASSERT_TRUE(t);
  // A user function that revokes the session while the statement runs.
  auto* db = f.state->active->connection.get();
  // SQLite functions belong to one connection, so this one is registered on the transaction's own.
  // The callback must be a plain function pointer and can't capture, hence the grant passed as
  // user data.
  sqlite3_create_function(
      db, "revoke_now", 0, SQLITE_UTF8, &f.grant,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        invalidate_data_access_grants(*static_cast<DataAccessGrant*>(sqlite3_user_data(ctx)));
        sqlite3_result_int(ctx, 1);
      },
      nullptr, nullptr);
  // The statement itself succeeds and yields 1, but the session is checked again after it has run,
  // so the row is withheld.
  EXPECT_EQ(msg(f.select(*t, "SELECT revoke_now() AS r")), "Authenticated session required");
}

TEST(FrontendTransaction, BeginFailuresReleaseTheLock) {
  Fixture f;
  // The database path arrives as a result that may already have failed. Its message is passed on
  // unchanged, without the "Open transaction connection" prefix used for a failed open.
  EXPECT_EQ(msg(begin_transaction(*f.state, f.lock, f.grant, std::nullopt,
                                  Result<fs::path>(fail("The store service owns the business database")))),
            "The store service owns the business database");
  EXPECT_TRUE(f.lock_free());
  auto r = begin_transaction(*f.state, f.lock, f.grant, std::nullopt, f.dir / "missing.db");
  EXPECT_EQ(msg(r).rfind("Open transaction connection: ", 0), 0u) << msg(r);
  EXPECT_FALSE(fs::exists(f.dir / "missing.db"));  // never created by opening
  EXPECT_TRUE(f.lock_free());
  // A failed begin must leave no active transaction, or later calls would be refused as if one
  // were in progress.
  EXPECT_FALSE(f.state->active);
}

TEST(FrontendTransaction, WaitsForOtherWritersBeforeBeginning) {
  Fixture f;
  auto held = f.lock.write();
  std::atomic<bool> began{false};
  std::thread t([&] {
    auto r = f.begin();
    began = bool(r);
  });
  // Waits until the thread is queued on the lock. Without this, the check that it has not begun
  // could pass merely because the thread had not started yet.
  ASSERT_TRUE(vpos::testing::eventually([&] { return f.lock.waiting() == 1; }));
  EXPECT_FALSE(began);
  // Must come before the join: the thread can't finish while this one holds the lock.
  held.release();
  t.join();
  EXPECT_TRUE(began);
}

TEST(TransactionWatchdog, RollsBackIdleAndEndsWithItsState) {
  Fixture f;
  auto t = f.begin();
  ASSERT_TRUE(f.exec(*t, "INSERT INTO notes(body) VALUES ('x')"));
  EXPECT_FALSE(abandoned_transaction_watchdog_tick(*f.state));
  // Moves the clock to exactly the limit, which already counts as idle; the tick before it found
  // nothing to do.
  f.clock += kTransactionIdleLimit;
  EXPECT_TRUE(abandoned_transaction_watchdog_tick(*f.state));
  EXPECT_FALSE(f.state->active);
  EXPECT_TRUE(f.lock_free());

  auto state = std::make_shared<FrontendTransactionState>();
  // The watchdog gets only a weak pointer. If it kept a shared one, the reset below would not
  // destroy the state and the join would wait for ever.
  std::thread w([weak = std::weak_ptr<FrontendTransactionState>(state)] {
    abandoned_transaction_watchdog(weak, std::chrono::milliseconds(10));
  });
  // Leaves time for a few of the 10 ms rounds, so the loop is seen to go on while the state
  // exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  state.reset();
  w.join();  // returns once the state is gone
}

TEST(TransactionRequest, ParsesTheRequiredFields) {
  // The extra key is ignored, while token, query and values are all needed.
  auto ok = parse_transaction_request(json::parse(R"({"token":"t","query":"SELECT 1","values":[1],"extra":true})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, "t");
  EXPECT_EQ(ok->values, json::array({1}));
  // In order: no token, no values, a token that is not a string, values as an object instead of an
  // array, and a request that is not an object.
  for (auto bad : {R"({"query":"q","values":[]})", R"({"token":"t","query":"q"})",
                   R"({"token":1,"query":"q","values":[]})", R"({"token":"t","query":"q","values":{}})", R"([])"})
    EXPECT_FALSE(parse_transaction_request(json::parse(bad))) << bad;
}

TEST(FrontendTransaction, ReencryptionWaitsForTheOpenTransactionAndSeesItsCommit) {
  Fixture f;
  const EncryptionKey key{"feedfacefeedfacefeedfacefeedface"};
  auto t = f.begin();
  ASSERT_TRUE(f.exec(*t, "INSERT INTO notes(body) VALUES ('sold')"));
  StartupWarning warning;
  std::atomic<bool> done{false};
  Result<json> result;
  // The re-encryption needs the lock that the open transaction holds, so it runs on its own
  // thread; called here, it would wait for a commit that could not come.
  std::thread worker([&] {
    result = reencrypt_db(key, f.lock, warning, f.dir.path());
    done = true;
  });
  ASSERT_TRUE(vpos::testing::eventually([&] { return f.lock.waiting() == 1; }));
  EXPECT_FALSE(done);
  ASSERT_TRUE(commit_transaction(*f.state, f.grant, *t));
  // result is a plain variable written by the worker, so it may be read only after the join.
  worker.join();
  ASSERT_TRUE(result) << result.error().message;
  // Decrypts the new image and opens it as a database of its own. In WAL mode a fresh commit can
  // still sit in the side file, so an image taken from pos.db alone might lack the row; the count
  // of 1 shows that it is there.
  auto image = decrypt_with_secret(key.secret, vpos::testing::read_bytes(f.dir / "pos.db.enc"));
  ASSERT_TRUE(image);
  vpos::testing::write_bytes(f.dir / "check.db", *image);
  auto db = sqlite_open(f.dir / "check.db", SQLITE_OPEN_READONLY);
  EXPECT_EQ(**sqlite_query_int(db->get(), "SELECT COUNT(*) FROM notes"), 1);
}
