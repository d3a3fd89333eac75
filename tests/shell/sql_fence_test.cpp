// The SQL facility against the database life cycle: statements inside
// DbLock's file fence and beside an open frontend transaction, connections
// closed by re-encryption and exit, late statements refused, and the rule
// that a write the page was told succeeded is in the next pos.db.enc. Also
// what a page may not run at all.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/page_sql.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/shop_db.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "shell/sql.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vpos::shell {
namespace {

namespace fs = std::filesystem;
using vpos::testing::TempDir;

const EncryptionKey kKey{"0f1e2d3c4b5a69788796a5b4c3d2e1f0"};

struct Answer {
  bool ok = false;
  std::string payload;
};

// Memory-backed when the machine has it: the loops test ordering, not the
// disk, and 200 rounds of fsyncs would only make them slow.
fs::path scratch_parent() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// The facility of one running PC: pos.db (one item), its image and marker.
struct RunningFacility {
  TempDir dir{scratch_parent()};
  std::shared_ptr<DbLock> lock = std::make_shared<DbLock>();
  // As in the program: the directory is the protected data directory, and
  // its pos.db the one file there the page may load.
  Facility facility =
      sql_facility([](const fs::path& p) { return sqlite_connect(p, true); }, lock, {dir.path(), dir / "pos.db"});
  App app;
  std::string key;

  RunningFacility() {
    vpos::testing::make_image(dir.path(), kKey.secret, 1);
    EXPECT_TRUE(write_recovery_marker(dir.path()));
    vpos::testing::make_crashed_db(dir.path(), 1, 0);
    key = "sqlite:" + (dir / "pos.db").string();
  }

  // Starts a call; on_answer runs on a pool thread.
  void start(const std::string& command, json args, std::function<void(Answer)> on_answer) {
    Invocation inv;
    inv.command = "shell:sql." + command;
    inv.args = std::move(args);
    inv.responder = std::make_shared<Responder>([on_answer = std::move(on_answer)](bool ok, std::string payload) {
      on_answer({ok, std::move(payload)});
    });
    ASSERT_TRUE(facility.handle(app, inv));
  }
  std::future<Answer> call_async(const std::string& command, json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    start(command, std::move(args), [promise](Answer a) { promise->set_value(std::move(a)); });
    return future;
  }
  Answer call(const std::string& command, json args) {
    auto f = call_async(command, std::move(args));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
    return f.get();
  }
  Answer load() { return call("load", {{"db", key}}); }
  Answer execute(const std::string& query, json values = json::array()) {
    return call("execute", {{"db", key}, {"query", query}, {"values", std::move(values)}});
  }

  // The item names in the current pos.db.enc.
  std::set<std::string> image_items() {
    auto plain = decrypt_with_secret(kKey.secret, vpos::testing::read_bytes(dir / "pos.db.enc"));
    EXPECT_TRUE(plain);
    TempDir t;
    vpos::testing::write_bytes(t / "c.db", *plain);
    auto db = sqlite_open(t / "c.db", SQLITE_OPEN_READONLY);
    std::set<std::string> names;
    auto rows = sql_select(db->get(), "SELECT name FROM items", json::array());
    for (const json& r : *rows) names.insert(r["name"].get<std::string>());
    return names;
  }
};

TEST(SqlFacilityFence, StatementsWaitWhilePosDbIsReplacedAndNeverRunOnAClosedDatabase) {
  RunningFacility f;
  ASSERT_TRUE(f.load().ok);
  // Whoever replaces pos.db holds the fence from closing the connections to
  // its release: a statement and a load sent meanwhile wait for it. Both
  // pass the fence together once it is released, so which runs first is the
  // scheduler's choice: the statement either finds its connection gone and is
  // refused, or runs on the one the load opened on what is there. Never on
  // the closed one, and a write it was told succeeded is in the next image.
  std::set<std::string> written{"item 1"};
  {
    auto writer = f.lock->write();
    f.lock->close_kept_connections(writer);
    auto statement = f.call_async("execute", {{"db", f.key}, {"query", "INSERT INTO items(name) VALUES ('raced')"}});
    ASSERT_TRUE(vpos::testing::eventually([&] { return f.lock->fence_waiting() == 1; }));
    auto load = f.call_async("load", {{"db", f.key}});
    ASSERT_TRUE(vpos::testing::eventually([&] { return f.lock->fence_waiting() == 2; }));
    EXPECT_EQ(statement.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(load.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    writer.release();
    Answer raced = statement.get();
    if (raced.ok) written.insert("raced");
    else EXPECT_EQ(raced.payload, "Database " + f.key + " is not loaded");
    EXPECT_TRUE(load.get().ok);
  }
  ASSERT_TRUE(f.execute("INSERT INTO items(name) VALUES ('after')").ok);
  written.insert("after");

  // Re-encryption closes the connection: the page's old handle fails clearly,
  // a new load sees the fresh pos.db with everything it was told was written.
  StartupWarning warning;
  ASSERT_TRUE(reencrypt_db(kKey, *f.lock, warning, f.dir.path()));
  EXPECT_EQ(f.image_items(), written);
  Answer late = f.execute("INSERT INTO items(name) VALUES ('late')");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.payload, "Database " + f.key + " is not loaded");
  ASSERT_TRUE(f.load().ok);
  EXPECT_TRUE(f.execute("INSERT INTO items(name) VALUES ('reloaded')").ok);

  // Exit closes it for good: nothing loads or runs afterwards.
  run_exit_sequence(kKey, *f.lock, warning, f.dir.path());
  written.insert("reloaded");
  EXPECT_EQ(f.image_items(), written);
  for (const Answer& a : {f.execute("INSERT INTO items(name) VALUES ('lost')"), f.load()})
    EXPECT_FALSE(a.ok) << a.payload;
  EXPECT_EQ(f.load().payload, "The database is closed: the application is exiting");
  EXPECT_FALSE(fs::exists(f.dir / "pos.db"));
}

TEST(SqlFacilityFence, AStatementSentBeforeThePageClosedItsDatabaseDoesNotRun) {
  RunningFacility f;
  ASSERT_TRUE(f.load().ok);
  auto writer = f.lock->write();
  f.lock->close_kept_connections(writer);
  auto pending = f.call_async("execute", {{"db", f.key}, {"query", "INSERT INTO items(name) VALUES ('racing')"}});
  ASSERT_TRUE(vpos::testing::eventually([&] { return f.lock->fence_waiting() == 1; }));
  auto closing = f.call_async("close", json::object());  // the page closes before re-encrypting
  writer.release();
  EXPECT_TRUE(closing.get().ok);
  Answer a = pending.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "Database " + f.key + " is not loaded");
  auto db = sqlite_open(f.dir / "pos.db", SQLITE_OPEN_READONLY);
  EXPECT_EQ(sql_select(db->get(), "SELECT COUNT(*) AS n FROM items WHERE name = 'racing'", json::array()).value(),
            json::array({json{{"n", 0}}}));
}

// The page reads beside an open frontend transaction, its own included (an
// operation may read through the facility inside its transaction): the read
// never waits for the transaction to end, sees what is committed, and the
// transaction goes on after it.
TEST(SqlFacilityFence, ReadsRunBesideAnOpenFrontendTransaction) {
  RunningFacility f;
  ASSERT_TRUE(f.load().ok);
  FrontendTransactionState tx;
  DataAccessGrant grant;
  auto token = begin_transaction(tx, *f.lock, grant, std::nullopt, f.dir / "pos.db");
  ASSERT_TRUE(token) << token.error().message;
  ASSERT_TRUE(transaction_execute(tx, grant, {*token, "INSERT INTO items(name) VALUES ('inside')", json::array()}));
  auto names = [&] {
    auto read = f.call_async(
        "select", {{"db", f.key}, {"query", "SELECT name FROM items ORDER BY name"}, {"values", json::array()}});
    // Generous: a read that waits for the transaction never comes back.
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waited for the transaction";
      EXPECT_TRUE(rollback_transaction(tx, *token));
      return std::string("waited");
    }
    Answer a = read.get();
    return a.ok ? a.payload : "failed: " + a.payload;
  };
  EXPECT_EQ(names(), R"([{"name":"item 1"}])") << "only what is committed";
  EXPECT_TRUE(transaction_execute(tx, grant, {*token, "INSERT INTO items(name) VALUES ('later')", json::array()}));
  EXPECT_EQ(names(), R"([{"name":"item 1"}])");
  EXPECT_TRUE(rollback_transaction(tx, *token));
}

TEST(SqlFacilityFence, WritesRacingTheExitAreInTheImageOrRefused) {
  std::mt19937 rng(20261216);
  int told_ok = 0, refused = 0;
  for (int round = 0; round < 200; ++round) {
    RunningFacility f;
    ASSERT_TRUE(f.load().ok);
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> ok_names;
    int in_flight = 0, answered_ok = 0, answered = 0, sent = 0;
    std::atomic<bool> exited{false};
    // The exit starts after a random number of writes were answered ok, so it
    // falls before, between and during statements.
    const int exit_after = std::uniform_int_distribution<int>(0, 12)(rng);
    std::thread exit_thread([&] {
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return answered_ok >= exit_after; });
      }
      StartupWarning warning;
      run_exit_sequence(kKey, *f.lock, warning, f.dir.path());
      exited = true;
      cv.notify_all();
    });
    // Writes keep coming, a few at a time, until a few after the exit.
    int after_exit = 0;
    while (after_exit < 4) {
      std::unique_lock l(m);
      cv.wait(l, [&] { return in_flight < 4; });
      if (exited) ++after_exit;
      std::string name = "w" + std::to_string(sent++);
      ++in_flight;
      l.unlock();
      f.start("execute",
              {{"db", f.key}, {"query", "INSERT INTO items(name) VALUES (?)"}, {"values", json::array({name})}},
              [&, name](Answer a) {
                std::lock_guard g(m);
                --in_flight;
                ++answered;
                if (a.ok) {
                  ++answered_ok;
                  ok_names.insert(name);
                }
                cv.notify_all();
              });
    }
    exit_thread.join();
    {
      std::unique_lock l(m);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return answered == sent; }));
    }
    std::set<std::string> image = f.image_items();
    for (const std::string& name : ok_names)
      ASSERT_TRUE(image.contains(name)) << "round " << round << ": " << name << " was answered ok and lost";
    told_ok += static_cast<int>(ok_names.size());
    refused += sent - static_cast<int>(ok_names.size());
  }
  // The loop proves something only if writes both landed and were refused.
  EXPECT_GT(told_ok, 0);
  EXPECT_GT(refused, 0);
}

// What page script must never reach through SQL: other database files, a
// copy of this one, extensions, and fts3_tokenizer's native pointers (read,
// then replaced through a bound value, they crash the program at the next
// fts3 table: a road from SQL to native code).
TEST(SqlFacility, APageCannotReachFilesExtensionsOrTokenizerPointers) {
  RunningFacility f;
  ASSERT_TRUE(f.load().ok);
  const fs::path copy = f.dir / "clear.db";
  const json pointer = std::string(sizeof(void*), 'A');
  struct Attack {
    std::string query;
    json values = json::array();
  };
  for (const Attack& attack : std::vector<Attack>{
           {"VACUUM INTO '" + copy.string() + "'"},
           {"VACUUM"},
           {"VACUUM main"},
           {"ATTACH '" + copy.string() + "' AS c"},
           {"DETACH main"},
           {"SELECT hex(fts3_tokenizer('simple')) AS p"},
           {"SELECT fts3_tokenizer('simple', x'4141414141414141')"},
           {"SELECT fts3_tokenizer(?, ?)", json::array({"simple", pointer})},
           {"SELECT load_extension('/nonexistent/x')"},
       }) {
    for (const char* command : {"execute", "select"}) {
      Answer a = f.call(command, {{"db", f.key}, {"query", attack.query}, {"values", attack.values}});
      EXPECT_FALSE(a.ok) << command << ": " << attack.query;
      EXPECT_EQ(a.payload, kPageSqlRefused) << command << ": " << attack.query;
    }
  }
  EXPECT_FALSE(fs::exists(copy));
  // The tokenizer is where it was: a table using it works.
  EXPECT_TRUE(f.execute("CREATE VIRTUAL TABLE words USING fts3(x, tokenize=simple)").ok);
  EXPECT_TRUE(f.execute("INSERT INTO words(x) VALUES ('still works')").ok);
  EXPECT_TRUE(f.execute("INSERT INTO items(name) VALUES ('still works')").ok);
}

// The page loads pos.db and nothing else of the data directory, in whatever
// form it names a file there; a refused file is left as it was (opening
// store.lock through SQLite made it a database with a WAL beside it).
TEST(SqlFacility, LoadsPosDbAndNoOtherFileOfTheDataDirectory) {
  RunningFacility f;
  vpos::testing::write_bytes(f.dir / "store.lock", Bytes{});
  vpos::testing::write_bytes(f.dir / "hsts-storage.sqlite", Bytes{});
  fs::create_directory(f.dir / "logs");
  TempDir outside;
  fs::create_directory_symlink(f.dir.path(), outside / "data");
  fs::create_symlink(f.dir / "store.lock", outside / "lock.db");
  const std::string inside = "The file path lies inside the application's data directory";
  const std::string dir = f.dir.path().string();
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {dir + "/store.lock", inside},
           {dir + "/hsts-storage.sqlite", inside},
           {dir + "/pos.db.enc", inside},
           {dir + "/logs/../store.lock", inside},
           {dir + "/./store.lock", inside},
           {(outside / "data" / "store.lock").string(), inside},
           {(outside / "lock.db").string(), inside},
           {"/proc/self/root" + dir + "/store.lock", inside},
           {"store.lock", "The file path must be absolute"},
           {"pos.db", "The file path must be absolute"},
       }) {
    Answer a = f.call("load", {{"db", "sqlite:" + path}});
    EXPECT_FALSE(a.ok) << path;
    EXPECT_EQ(a.payload, error) << path;
  }
  EXPECT_EQ(fs::file_size(f.dir / "store.lock"), 0u);
  EXPECT_EQ(fs::file_size(f.dir / "hsts-storage.sqlite"), 0u);
  EXPECT_FALSE(fs::exists(f.dir / "store.lock-wal"));
  EXPECT_FALSE(fs::exists(f.dir / "hsts-storage.sqlite-wal"));
  // pos.db itself, also through a link to the directory.
  EXPECT_TRUE(f.load().ok);
  const std::string linked = "sqlite:" + (outside / "data" / "pos.db").string();
  Answer through_link = f.call("load", {{"db", linked}});
  EXPECT_TRUE(through_link.ok) << through_link.payload;
  // A NUL would shorten the path the database is opened at.
  Answer nul = f.call("load", {{"db", f.key + std::string("\0.x", 3)}});
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.payload, "The file path contains a NUL byte");
}

}  // namespace
}  // namespace vpos::shell
