// The cloud outbox push against a real HTTPS server on loopback standing in
// for the maker's cloud: batches of 200, partial acknowledgement, a row
// rewritten in flight, a foreign base address, a changed terminal, a stalled
// head, and the signed headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "admin_api/remote_config.hpp"
#include "cloud_backup/cloud_request.hpp"
#include "common/sqlite.hpp"
#include "migrations/migrations.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "sync_client/cloud_push.hpp"

using namespace vpos;
using vpos::testing::HttpReply;
using vpos::testing::HttpRequest;
using vpos::testing::HttpsServer;

namespace {

// Runs push_outbox_batch against a local HTTPS server and checks both sides: the requests that
// arrived and the outbox rows left behind. A test first makes the server, then BuiltIn, which
// passes the address and CA file through the process environment, then Pos, a migrated database
// with its CloudSyncApp. Categories fills the outbox, push runs one pass and returns the status
// document, and num reads the rows back. Server handlers run while push waits for its answer, so
// they can change the same database file through a second connection.
const std::string kKey = std::string(64, 'a');
const std::string kAccount = "0190aaaa-0000-7000-8000-0000000000ac";

struct Pos {
  // Declared first so that it is destroyed last: the directory goes away after db and app are
  // gone.
  vpos::testing::TempDir dir;
  SqliteDb db;
  DbLock lock;
  CloudSyncApp app;
  Pos() {
    db = std::move(*sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    if (auto m = run_migrations(db.get()); !m) throw std::runtime_error(m.error().message);
    // The setting belongs to this connection alone, and SQLite ignores it inside a transaction, so
    // it stands outside the BEGIN in categories.
    exec("PRAGMA foreign_keys = OFF");
    // An UPDATE that matches no row succeeds silently, so this relies on the migrations having put
    // in a terminal_id row.
    exec("UPDATE settings SET value = 'T1' WHERE key = 'terminal_id'");
    // These two keys are inserted, not updated. The settings key is unique, so the constructor
    // throws if the migrations come to seed either of them.
    exec("INSERT INTO settings(key, value) VALUES ('account_backup_key', '" + kKey + "'), ('account_backup_id', '" +
         kAccount + "')");
    app.data_dir = dir.path();
    // app keeps the address of a member of this object. That holds because TempDir cannot be
    // copied or moved, and so neither can Pos.
    app.db_lock = &lock;
    app.machine_uid = "machine-uid-for-tests";
  }
  // Throws instead of using EXPECT, so a broken setup ends the test at once with the statement in
  // the message.
  void exec(const std::string& sql) {
    if (auto r = sqlite_exec(db.get(), sql); !r) throw std::runtime_error(r.error().message + " in " + sql);
  }
  // A query without a value, such as MIN over no rows, reads as -1, which no count or id expected
  // here equals.
  int64_t num(const std::string& sql) { return sqlite_query_int(db.get(), sql)->value_or(-1); }
  // Writes n pairs: a category and the outbox row that announces it under the same id, so a push
  // can mark the category synced. In a fresh database c0 gets outbox id 1, c1 gets 2, and so on.
  // One transaction covers the lot, so 450 categories cost one commit instead of 900. Names
  // restart at c0 on each call.
  void categories(int n) {
    exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      std::string id = "c" + std::to_string(i);
      exec("INSERT INTO categories(id, name, created_at, updated_at) VALUES ('" + id + "', '" + id + "', 't', 't')");
      exec("INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) VALUES ('category', '" + id +
           "', 'upsert', '{\"id\":\"" + id + "\"}', 't')");
    }
    exec("COMMIT");
  }
};

// Points the built-in address at the server for one test.
struct BuiltIn {
  explicit BuiltIn(const HttpsServer& s) {
    setenv("VORTHANE_TEST_API_URL", s.base_url().c_str(), 1);
    setenv("VORTHANE_TEST_CA_FILE", s.ca_file().c_str(), 1);
    // A value inherited from the shell would otherwise take part in the address check.
    unsetenv("VORTHANE_API_URL");
  }
  // Also clears VORTHANE_API_URL, which a test may set itself, so that a test that stops early
  // does not pass it on to the next one.
  ~BuiltIn() {
    unsetenv("VORTHANE_TEST_API_URL");
    unsetenv("VORTHANE_TEST_CA_FILE");
    unsetenv("VORTHANE_API_URL");
  }
};

// Acknowledges every id it is sent.
HttpReply ack_all(const HttpRequest& r) {
  json body = json::parse(r.body);
  json ids = json::array();
  // Ids are copied as JSON values and stay numbers; an id sent back as text makes the whole answer
  // a bad response.
  for (const json& e : body["entries"]) ids.push_back(e["id"]);
  return HttpReply::json(200, json{{"processed", ids}}.dump());
}

nlohmann::ordered_json push(Pos& p) {
  auto r = push_outbox_batch(p.app);
  // The call succeeds even when the pass does not: refused addresses, HTTP errors and network
  // failures are reported in last_outcome.error of the returned status.
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : nlohmann::ordered_json();
}

}  // namespace

TEST(CloudPush, BatchesOf200SignedAndMarked) {
  HttpsServer server;
  BuiltIn built(server);
  server.on("POST", "/api/pos/sync", ack_all);
  Pos p;
  p.categories(450);
  auto status = push(p);
  EXPECT_EQ(status["last_outcome"]["pushed"], 200);
  EXPECT_EQ(status["pending"], 250);
  // Acknowledged rows leave the outbox from the low end: ids 1 to 200 are gone and 201 is the new
  // head.
  EXPECT_EQ(p.num("SELECT MIN(id) FROM sync_outbox"), 201);
  EXPECT_EQ(p.num("SELECT COUNT(*) FROM categories WHERE is_synced = 1"), 200);
  auto seen = server.requests_to("/api/pos/sync");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + *cloud_bearer_value(kKey));
  // The identifier is the database's at-rest key: only its digest is sent.
  EXPECT_EQ(seen[0].header("x-machine-uid"), heartbeat_device_hash("machine-uid-for-tests"));
  for (const auto& [name, value] : seen[0].headers) EXPECT_EQ(value.find("machine-uid-for-tests"), std::string::npos);
  EXPECT_EQ(seen[0].body.find("machine-uid-for-tests"), std::string::npos);
  EXPECT_EQ(seen[0].header("x-backup-account-id"), kAccount);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body["entries"].size(), 200u);
  // The parsed document prints its keys in alphabetical order, so this checks content and not the
  // order on the wire.
  EXPECT_EQ(body["entries"][0].dump(),
            R"({"entity":"category","id":1,"op":"upsert","payload":{"id":"c0"},"record_id":"c0"})");
  // The raw 30 bytes do show the order sent: id comes before entity.
  EXPECT_EQ(seen[0].body.substr(0, 30), R"({"entries":[{"id":1,"entity":")");
  // Takes ids 201 to 400 and leaves the 50 that the next pass sends.
  push(p);
  auto last = push(p);
  EXPECT_EQ(last["pending"], 0);
  EXPECT_EQ(last["last_outcome"]["pushed"], 50);
  auto empty = push(p);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(empty["last_outcome"], (nlohmann::ordered_json{{"pushed", 0}, {"failed", 0}, {"error", nullptr}}));
}

TEST(CloudPush, PartialAcknowledgementAndARowRewrittenInFlight) {
  HttpsServer server;
  BuiltIn built(server);
  Pos p;
  p.categories(4);
  p.exec("UPDATE sync_outbox SET payload = 'not json' WHERE record_id = 'c3'");
  // Acknowledges 1, 2 and 99 (unknown); meanwhile row 2 is rewritten.
  server.on("POST", "/api/pos/sync", [&](const HttpRequest& r) {
    json body = json::parse(r.body);
    // Entry 3 is c3, whose payload was spoiled above. The row is still sent, so one bad payload
    // does not hold up the batch.
    EXPECT_TRUE(body["entries"][3]["payload"].is_null()) << "invalid payload text goes as null";
    // This write succeeds only if the pass holds no write lock on the database while its request
    // is out.
    auto db = sqlite_open(p.dir / "pos.db", SQLITE_OPEN_READWRITE);
    (void)sqlite_exec(db->get(), "UPDATE sync_outbox SET payload = '{\"id\":\"c1\",\"v\":2}' WHERE id = 2");
    return HttpReply::json(200, R"({"processed":[1,2,99],"other":true})");
  });
  auto status = push(p);
  // Of four rows, id 1 is pushed, and 3 and 4 fail for want of an acknowledgement. Row 2 counts as
  // neither, and the unknown 99 adds nothing.
  EXPECT_EQ(status["last_outcome"], (nlohmann::ordered_json{{"pushed", 1}, {"failed", 2}, {"error", nullptr}}));
  EXPECT_EQ(p.num("SELECT COUNT(*) FROM sync_outbox"), 3);
  EXPECT_EQ(p.num("SELECT attempts FROM sync_outbox WHERE id = 2"), 0) << "rewritten: left alone";
  // The server has seen the older payload of c1 only, so the category must not be marked synced
  // yet.
  EXPECT_EQ(p.num("SELECT COUNT(*) FROM categories WHERE id = 'c1' AND is_synced = 1"), 0);
  EXPECT_EQ(p.num("SELECT attempts FROM sync_outbox WHERE id = 3"), 1);
  // A row left out of a good answer gains an attempt but no error text.
  EXPECT_EQ(p.num("SELECT last_error IS NULL FROM sync_outbox WHERE id = 3"), 1);
}

TEST(CloudPush, RefusedAddressesFailuresAndStaleAnswers) {
  HttpsServer server;
  BuiltIn built(server);
  server.on("POST", "/api/pos/sync", ack_all);
  Pos p;
  p.categories(2);
  struct Case {
    std::optional<std::string> env;
    const char* error;  // nullptr: accepted
  };
  // A variable that is set but empty is refused, unlike one that is unset. The third address
  // begins with the server's own, so a comparison by prefix would let it through.
  for (Case c : {Case{"https://evil.example", "Cloud sync requires the official Vorthane API"},
                 Case{"", "Cloud sync requires the official Vorthane API"},
                 Case{server.base_url() + ":443", "Cloud sync requires the official Vorthane API"}}) {
    setenv("VORTHANE_API_URL", c.env->c_str(), 1);
    auto status = push(p);
    EXPECT_EQ(status["last_outcome"]["error"], c.error) << *c.env;
    EXPECT_EQ(status["last_outcome"]["failed"], 2);
  }
  // A refusal before sending still costs the rows one attempt, here once for each of the three
  // addresses.
  EXPECT_EQ(p.num("SELECT attempts FROM sync_outbox WHERE id = 1"), 3);
  EXPECT_EQ(server.requests().size(), 0u) << "nothing is sent elsewhere";
  // Trailing slashes are dropped before the comparison and before the path is joined, since the
  // request arrives at the plain path.
  setenv("VORTHANE_API_URL", (server.base_url() + "///").c_str(), 1);
  EXPECT_EQ(push(p)["last_outcome"]["pushed"], 2);
  EXPECT_EQ(server.requests_to("/api/pos/sync").size(), 1u);
  unsetenv("VORTHANE_API_URL");

  // Statuses and bodies.
  p.categories(0);
  // This single row stays in the outbox through the answers below, as none of them acknowledges
  // it.
  p.exec(
      "INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) VALUES ('category', 'z', 'upsert', '{}', "
      "'t')");
  // A queued reply is used ahead of the ack_all handler; otherwise this push would succeed and
  // empty the outbox.
  server.queue("POST", "/api/pos/sync", HttpReply::json(503, "{}"));
  EXPECT_EQ(push(p)["last_outcome"]["error"], "HTTP 503");
  // A repeated key makes the answer ambiguous, so it is refused instead of one of the two lists
  // being picked.
  server.queue("POST", "/api/pos/sync", HttpReply::json(200, R"({"processed":[1],"processed":[2]})"));
  EXPECT_TRUE(push(p)["last_outcome"]["error"].get<std::string>().starts_with("Bad response: "));
  server.queue("POST", "/api/pos/sync", HttpReply::json(200, R"({"processed":["4"]})"));
  EXPECT_TRUE(push(p)["last_outcome"]["error"].get<std::string>().starts_with("Bad response: "));
  // A 200 answer without a processed list is valid and acknowledges nothing: the row fails with no
  // error.
  server.queue("POST", "/api/pos/sync", HttpReply::json(200, R"({})"));
  auto none = push(p);
  EXPECT_EQ(none["last_outcome"], (nlohmann::ordered_json{{"pushed", 0}, {"failed", 1}, {"error", nullptr}}));
  server.queue("POST", "/api/pos/sync", HttpReply::closed());
  EXPECT_TRUE(push(p)["last_outcome"]["error"].get<std::string>().starts_with("Network: "));

  // The terminal changes while the request is out: the answer is discarded.
  server.on("POST", "/api/pos/sync", [&](const HttpRequest& r) {
    auto db = sqlite_open(p.dir / "pos.db", SQLITE_OPEN_READWRITE);
    (void)sqlite_exec(db->get(), "UPDATE settings SET value = 'T2' WHERE key = 'terminal_id'");
    // The answer does acknowledge the row, so it is the changed terminal_id alone that makes the
    // pass drop it.
    return ack_all(r);
  });
  int64_t attempts = p.num("SELECT attempts FROM sync_outbox");
  auto stale = push(p);
  EXPECT_EQ(stale["last_outcome"], (nlohmann::ordered_json{{"pushed", 0}, {"failed", 0}, {"error", nullptr}}));
  EXPECT_EQ(p.num("SELECT attempts FROM sync_outbox"), attempts);

  // No account: refused before any request.
  p.exec("DELETE FROM settings WHERE key = 'account_backup_key'");
  // Forgets the earlier requests, so the emptiness check below speaks for this push alone.
  server.clear_requests();
  EXPECT_EQ(push(p)["last_outcome"]["error"], "Connect the Vorthane account before cloud sync");
  EXPECT_TRUE(server.requests().empty());
}

TEST(CloudPush, StatusSettingsAndAStalledHead) {
  HttpsServer server;
  BuiltIn built(server);
  Pos p;
  struct Case {
    const char* value;
    int64_t interval;
  };
  // Text that is not a number and negative values fall back to 300, while a leading plus sign is
  // accepted.
  for (Case c : {Case{"10", 10}, Case{"abc", 300}, Case{"-5", 300}, Case{"+45", 45}}) {
    p.exec(std::string("INSERT INTO settings(key, value) VALUES ('sync_interval_sec', '") + c.value +
           "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    EXPECT_EQ((*cloud_sync_status(p.app))["interval_sec"], c.interval) << c.value;
  }
  p.exec("INSERT INTO settings(key, value) VALUES ('sync_enabled', 'false')");
  // The word false does not switch sync off; the value 0 below does.
  EXPECT_EQ((*cloud_sync_status(p.app))["enabled"], true);
  p.exec("UPDATE settings SET value = '0' WHERE key = 'sync_enabled'");
  p.categories(1);
  auto off = push(p);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["pending"], 1);
  p.exec("UPDATE settings SET value = '1' WHERE key = 'sync_enabled'");

  // A head that never comes: the pass ends by its own limit and the status
  // stays readable meanwhile.
  server.on("POST", "/api/pos/sync", HttpReply::stalled_head(std::chrono::seconds(40)));
  // push blocks until the pass gives up, so it runs on its own thread while this one reads the
  // status.
  std::thread pass([&] {
    auto status = push(p);
    EXPECT_TRUE(status["last_outcome"]["error"].get<std::string>().starts_with("Network: "));
  });
  // Without this wait the status could be read before the pass had sent anything.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  auto meanwhile = cloud_sync_status(p.app);
  ASSERT_TRUE(meanwhile);
  // A row in flight still counts as pending until it is acknowledged.
  EXPECT_EQ((*meanwhile)["pending"], 1);
  // The thread uses p and the server by reference, so it must end before they are destroyed.
  pass.join();
}

TEST(CloudPush, EmployeeChangesGoWithoutTheirPinHash) {
  HttpsServer server;
  BuiltIn built(server);
  server.on("POST", "/api/pos/sync", ack_all);
  Pos p;
  const std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA";
  p.exec(
      "INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) VALUES ('employee', 'e1', 'upsert', "
      "'{\"id\":\"e1\",\"full_name\":\"Mona\",\"pin_hash\":\"" +
      hash + "\",\"role\":\"cashier\"}', 't')");
  auto status = push(p);
  EXPECT_EQ(status["last_outcome"]["pushed"], 1);
  auto seen = server.requests_to("/api/pos/sync");
  ASSERT_EQ(seen.size(), 1u);
  // The raw body is searched, so the hash would be found under another key or nested deeper as
  // well.
  EXPECT_EQ(seen[0].body.find("pin_hash"), std::string::npos);
  EXPECT_EQ(seen[0].body.find("argon2id"), std::string::npos);
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body["entries"][0]["payload"], (json{{"id", "e1"}, {"full_name", "Mona"}, {"role", "cashier"}}));
}
