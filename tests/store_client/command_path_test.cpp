// The register's command path against the real store API, with a loopback
// proxy that drops a request or swallows the reply after the commit. After
// a restart of the register (a new RegisterClient over the same data
// directory), the retry or the checkout question leaves the sale there once
// or not at all, and the journal empty; the same after the register is
// killed right before each of its file changes.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "client_fixture.hpp"
#include "common/durable_write.hpp"
#include "db_crypto/crypto.hpp"
#include "store_client/command_path.hpp"
#include "store_client/request_journal.hpp"
#include "store_service/api/loopback_proxy.hpp"
#include "support/https_server.hpp"
#include "support/kill_before_change.hpp"

namespace vpos {
namespace {
using namespace vpos::testing;
namespace fs = std::filesystem;

const std::string kSecret = "register-test-secret";

struct CommandPath : RegisterAtStore {
  TempDir register_dir;  // the register PC's application data directory

  Result<json> send(RegisterClient& client, const std::string& command, const json& args) {
    return send_store_command(client, register_dir.path(), kSecret, command, args);
  }
  std::vector<CommandRequest> journal() {
    auto j = load_request_journal(register_dir.path(), kSecret);
    EXPECT_TRUE(j) << j.error().message;
    return j ? *j : std::vector<CommandRequest>{};
  }
  std::string journal_text() {
    auto bytes = read_whole_file(register_dir / kRequestJournalFile);
    if (!bytes) return "<none>";
    auto plain = decrypt_with_secret(kSecret, *bytes);
    return plain ? std::string(plain->begin(), plain->end()) : "<sealed otherwise>";
  }
  // The sale reaches the store, its reply never comes back. The client's
  // connection (made by the sign-in on this thread) is already up, so only
  // the reply is swallowed; a watcher cuts the proxy once the sale is in.
  Result<json> send_with_lost_reply(LoopbackProxy& proxy, RegisterClient& client, const json& args) {
    const std::string sale_id = args[0]["saleId"];
    proxy.swallow_replies();
    auto watcher = std::async(std::launch::async, [&] {
      bool in = eventually([&] { return sales_with_id(sale_id) == 1 && proxy.swallowed() > 0; });
      proxy.cut();
      return in;
    });
    auto r = send(client, "sales.commitSale", args);
    EXPECT_TRUE(watcher.get());
    return r;
  }
  int64_t operations() { return count(db.get(), "SELECT COUNT(*) FROM store_operations"); }

  // The register starts again: a new client, nobody signed in, the same files.
  std::unique_ptr<RegisterClient> restarted(const ShopEmployee& e = kCashier) {
    auto client = direct_client();
    sign_in(*client, e);
    return client;
  }
};

bool lost(const Result<json>& r) {
  return !r && (r.error().message == kStoreConnectionLost || r.error().message == kStoreReplyLost);
}

TEST_F(CommandPath, ALostReplyIsRetriedUnderItsOperationIdAndSellsOnce) {
  LoopbackProxy proxy(server->port());
  auto client = client_via(proxy.port());
  sign_in(*client, kCashier);
  const json args = sale_args();
  const std::string sale_id = args[0]["saleId"];

  auto first = send_with_lost_reply(proxy, *client, args);
  ASSERT_EQ(sales_with_id(sale_id), 1) << (first ? first->dump() : first.error().message);
  EXPECT_TRUE(lost(first)) << (first ? first->dump() : first.error().message);

  auto pending = journal();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].command, "@" + kCashier.id + ":sales.commitSale");
  EXPECT_EQ(pending[0].args, args);

  auto client2 = restarted();
  json changed = args;
  changed[0]["printReceipt"] = !args[0]["printReceipt"].get<bool>();
  auto refused = send(*client2, "sales.commitSale", changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Resolve the register's pending request before changing it");

  const int64_t ops = operations();
  auto retried = send(*client2, "sales.commitSale", args);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_TRUE(retried->contains("receiptNo")) << retried->dump();
  EXPECT_EQ(sales_with_id(sale_id), 1);
  EXPECT_EQ(operations(), ops) << "the retry is answered from the record, not run again";
  EXPECT_EQ(journal_text(), "[]");
}

TEST_F(CommandPath, TheCheckoutQuestionSettlesAPendingSaleEitherWay) {
  struct Case {
    const char* what;
    bool reached_store;
  } cases[] = {{"reply lost after the commit", true}, {"request dropped", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(register_dir / kRequestJournalFile);
    LoopbackProxy proxy(server->port());
    auto client = client_via(proxy.port());
    sign_in(*client, kCashier);
    const json args = sale_args();
    const std::string sale_id = args[0]["saleId"];
    if (c.reached_store) {
      EXPECT_TRUE(lost(send_with_lost_reply(proxy, *client, args)));
      ASSERT_EQ(sales_with_id(sale_id), 1);
    } else {
      proxy.refuse();
      proxy.cut();  // the signed-in connection too
      EXPECT_TRUE(lost(send(*client, "sales.commitSale", args)));
    }
    ASSERT_EQ(journal().size(), 1u);

    // Another cashier's question neither confirms nor takes over the entry.
    auto admin = restarted(kAdmin);
    // (The store answers only the sale's own employee; the answer does not
    // matter here.)
    (void)send(*admin, "sales.isCheckoutAttemptRecorded", json::array({sale_id, kAdmin.id, "shift-reg-a"}));
    ASSERT_EQ(journal().size(), 1u);

    auto client2 = restarted();
    auto answer = send(*client2, "sales.isCheckoutAttemptRecorded", json::array({sale_id, kCashier.id, "shift-reg-a"}));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, json(c.reached_store));
    EXPECT_EQ(sales_with_id(sale_id), c.reached_store ? 1 : 0);
    EXPECT_EQ(journal_text(), "[]");
    EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM store_operations WHERE status = 'canceled'") > 0, !c.reached_store);
  }
}

TEST_F(CommandPath, ARefusalLeavesTheJournalAndOtherFailuresDoNot) {
  auto client = direct_client();
  sign_in(*client, kCashier);
  json bad = sale_args();
  bad[0]["shiftId"] = "no-such-shift";
  auto refused = send(*client, "sales.commitSale", bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("store_http_400: ")) << refused.error().message;
  EXPECT_EQ(journal_text(), "[]");

  EXPECT_EQ(send(*client, "sales.noSuchOperation", json::array()).error().message, "Unsupported store command");

  RegisterClient nobody;
  nobody.connection = client->connection;
  nobody.client = client->client;
  EXPECT_EQ(send(nobody, "sales.commitSale", sale_args()).error().message, "Cashier authentication required");
  {
    std::lock_guard lock(nobody.cashier_mutex);
    nobody.cashier.session_token = client->cashier_snapshot().session_token;
  }
  EXPECT_EQ(send(nobody, "sales.commitSale", sale_args()).error().message, "Cashier identity unavailable");
}

TEST_F(CommandPath, ADamagedJournalBlocksEveryCommandAndIsNeverWrittenOver) {
  auto client = direct_client();
  sign_in(*client, kCashier);
  auto seal = [](const std::string& text) { return *encrypt_with_secret(kSecret, Bytes(text.begin(), text.end())); };
  struct Case {
    const char* what;
    Bytes content;
    std::string error;
  } cases[] = {
      {"sealed for another machine", *encrypt_with_secret("other", Bytes{'[', ']'}),
       "Decryption failed \xE2\x80\x94 wrong machine"},
      {"not an array", seal("{}"), kJournalNeedsRecovery},
      {"an entry without args", seal(R"([{"operationId":"a","command":"@e:sales.commitSale"}])"),
       kJournalNeedsRecovery},
      {"an entry with a stray member", seal(R"([{"operationId":"a","command":"c","args":[],"note":1}])"),
       kJournalNeedsRecovery},
  };
  const int64_t ops = operations();
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_durably(register_dir / kRequestJournalFile, c.content));
    for (const char* command : {"sales.commitSale", "sales.isCheckoutAttemptRecorded"}) {
      auto r = send(*client, command, command[6] == 'c' ? sale_args() : json::array({"x"}));
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what << " / " << command;
    }
    EXPECT_EQ(read_whole_file(register_dir / kRequestJournalFile).value(), c.content) << c.what;
  }
  EXPECT_EQ(operations(), ops) << "nothing reached the store";
}

// The register stopped right before each of its file changes while it sells
// (the journal's entry written, the sale sent, the entry removed). After the
// restart, the cashier either repeats the sale or asks whether the checkout
// was recorded; the sale is at the store once or not at all, once for sure
// when the first send had returned, and the journal ends empty.
TEST_F(CommandPath, ARegisterStoppedBeforeEachJournalChangeSellsOnceOrNotAtAll) {
  // One sign-in serves every start of the register: a restart keeps the
  // cashier's store session here, so the kills cost no PIN checks.
  CashierRecord cashier;
  {
    auto signed_in = direct_client();
    sign_in(*signed_in, kCashier);
    cashier = signed_in->cashier_snapshot();
  }
  auto start_register = [&] {
    auto c = direct_client();
    std::lock_guard lock(c->cashier_mutex);
    c->cashier = cashier;
    return c;
  };
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "the sale repeated" : "the checkout question");
    // What the kills left: {journal entry pending, sale at the store}.
    std::set<std::pair<bool, bool>> seen;
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE("killed before change " + std::to_string(n));
      fs::remove_all(register_dir.path());
      fs::create_directories(register_dir.path());
      const json args = sale_args();
      const std::string sale_id = args[0]["saleId"];
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      std::unique_ptr<RegisterClient> client;
      bool killed = killed_before_change([&] { client = start_register(); },
                                         [&] {
                                           if (!send(*client, "sales.commitSale", args)) _exit(4);
                                           if (::write(pipe_fds[1], "c", 1) != 1) _exit(5);
                                         },
                                         n);
      ::close(pipe_fds[1]);
      char mark = 0;
      const bool answered = ::read(pipe_fds[0], &mark, 1) == 1;
      ::close(pipe_fds[0]);
      const int64_t before = sales_with_id(sale_id);
      ASSERT_LE(before, 1);
      if (answered) {
        EXPECT_EQ(before, 1);
      }
      const size_t pending = journal().size();
      ASSERT_LE(pending, 1u);
      if (killed) seen.insert({pending == 1, before == 1});

      auto again = start_register();
      if (retry) {
        auto r = send(*again, "sales.commitSale", args);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(sales_with_id(sale_id), 1);
      } else {
        auto r = send(*again, "sales.isCheckoutAttemptRecorded", json::array({sale_id, kCashier.id, "shift-reg-a"}));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, json(before == 1));
        EXPECT_EQ(sales_with_id(sale_id), before);
        // A pending sale the question found missing is canceled, so it can
        // never arrive later.
        EXPECT_EQ(count(db.get(),
                        "SELECT COUNT(*) FROM store_operations WHERE status = 'canceled' AND "
                        "request_json LIKE '%" +
                            sale_id + "%'"),
                  before == 0 && pending == 1 ? 1 : 0);
      }
      EXPECT_TRUE(journal().empty()) << journal_text();
      if (!killed) break;
    }
    // Kills landed before the entry, between the entry and the sale, and
    // after the sale while its entry was still there.
    EXPECT_TRUE(seen.contains({false, false}));
    EXPECT_TRUE(seen.contains({true, false}));
    EXPECT_TRUE(seen.contains({true, true}));
  }
}

// A scripted store for what the real one cannot be made to do on cue.
struct ScriptedStore {
  GeneratedCertificate identity = *generate_store_certificate();
  testing::HttpsServer server{testing::HttpsServerOptions{identity.certificate_pem, identity.private_key_pem}};
  ScriptedStore() {
    server.on("POST", "/v1/login", testing::HttpReply::json(200, R"({"id":"emp-1","session_token":"tok"})"));
    server.on("POST", "/v1/commands", testing::HttpReply::json(200, R"({"result":{"ok":true}})"));
  }
  std::vector<json> commands() {
    std::vector<json> out;
    for (const testing::HttpRequest& r : server.requests_to("/v1/commands")) out.push_back(json::parse(r.body));
    return out;
  }
};

TEST(CommandPathDrafts, ANewerDraftSendsThePendingOlderOneFirst) {
  ScriptedStore store;
  // Every send is cut until the store comes back (libcurl itself resends a
  // request once when a kept connection turns out closed).
  std::atomic<bool> back{false};
  store.server.on("POST", "/v1/commands", [&back](const testing::HttpRequest&) {
    return back ? testing::HttpReply::json(200, R"({"result":{"ok":true}})") : testing::HttpReply::closed();
  });
  auto client = register_client(connection_to(kRegA, store.identity.certificate_pem, store.server.port()));
  ASSERT_TRUE(store_register_login(*client, "1111"));
  TempDir dir;
  const json old_draft = json::array({{{"lines", 1}}}), new_draft = json::array({{{"lines", 2}}});
  auto first = send_store_command(*client, dir.path(), kSecret, "activeCart.saveActiveCartDraft", old_draft);
  EXPECT_TRUE(lost(first)) << (first ? first->dump() : first.error().message);
  const std::string first_id = load_request_journal(dir.path(), kSecret).value().at(0).operation_id;
  back = true;
  store.server.clear_requests();
  auto r = send_store_command(*client, dir.path(), kSecret, "activeCart.saveActiveCartDraft", new_draft);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, json({{"ok", true}}));
  auto sent = store.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["args"], old_draft);
  EXPECT_EQ(sent[0]["command"], "activeCart.saveActiveCartDraft");
  EXPECT_EQ(sent[0]["operationId"], first_id);
  EXPECT_NE(sent[1]["operationId"], first_id);
  EXPECT_EQ(sent[1]["args"], new_draft);
  EXPECT_EQ(load_request_journal(dir.path(), kSecret)->size(), 0u);

  // A read is never journaled, and a reply without a result gives null.
  store.server.on("POST", "/v1/commands", testing::HttpReply::json(200, "{}"));
  EXPECT_EQ(*send_store_command(*client, dir.path(), kSecret, "sales.isCheckoutAttemptRecorded", json::array({"s"})),
            json(nullptr));
  store.server.on("POST", "/v1/commands", testing::HttpReply::json(503, R"({"error":"Store service unavailable"})"));
  EXPECT_FALSE(send_store_command(*client, dir.path(), kSecret, "sales.isCheckoutAttemptRecorded", json::array({"s"})));
  EXPECT_EQ(load_request_journal(dir.path(), kSecret)->size(), 0u);
  // ... while a mutation answered with a 503 stays pending.
  EXPECT_FALSE(send_store_command(*client, dir.path(), kSecret, "activeCart.saveActiveCartDraft", new_draft));
  EXPECT_EQ(load_request_journal(dir.path(), kSecret)->size(), 1u);
}

// While the store hangs, only a few commands wait for the request lock,
// each holding a thread; the next is refused at once with the store's own
// unavailable text, and nothing of it is sent or journaled.
TEST(CommandPathLock, AHangingStoreQueuesOnlyAFewCommands) {
  ScriptedStore store;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> arrived{0};
  store.server.on("POST", "/v1/commands", [&](const testing::HttpRequest&) {
    ++arrived;
    released.wait();
    return testing::HttpReply::json(200, R"({"result":{"ok":true}})");
  });
  auto client = register_client(connection_to(kRegA, store.identity.certificate_pem, store.server.port()));
  ASSERT_TRUE(store_register_login(*client, "1111"));
  TempDir dir;
  auto read = [&] {
    return send_store_command(*client, dir.path(), kSecret, "sales.isCheckoutAttemptRecorded", json::array({"s"}));
  };
  std::vector<std::future<Result<json>>> queued;
  for (uint64_t i = 0; i < 1 + RequestLock::kMaxWaiting; ++i) queued.push_back(std::async(std::launch::async, read));
  ASSERT_TRUE(
      eventually([&] { return arrived == 1 && client->request_lock.queued() == 1 + RequestLock::kMaxWaiting; }));
  auto refused = std::async(std::launch::async, [&] {
    return send_store_command(*client, dir.path(), kSecret, "activeCart.saveActiveCartDraft", json::array({1}));
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the command waited for the lock";
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "store_http_503: Store service unavailable; confirm the operation before retrying");
  EXPECT_FALSE(load_request_journal(dir.path(), kSecret).value().size());
  release.set_value();
  for (auto& q : queued) EXPECT_TRUE(q.get());
  EXPECT_EQ(arrived, int(1 + RequestLock::kMaxWaiting));
}

}  // namespace
}  // namespace vpos
