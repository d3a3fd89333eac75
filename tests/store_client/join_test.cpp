// Joining a store as a new register: against the real store API (both
// screens show one code, approval, the saved connection), through relays in
// front of it (one that forwards with the store's own certificate and can
// hold a greeting while the joining process is killed; one that terminates
// TLS with a certificate of its own for the same name), and against scripted
// stores where a reply must be shaped (its size, a sealed record that names
// another device).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <fstream>

#include "client_fixture.hpp"
#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "db_crypto/crypto.hpp"
#include "store_client/https_client.hpp"
#include "store_client/join.hpp"
#include "store_service/protocol/names.hpp"
#include "support/ipv6_address.hpp"
#include "support/https_server.hpp"

extern char** environ;

namespace vpos {
namespace {
using namespace vpos::testing;
namespace fs = std::filesystem;

// Join state and the saved connection are encrypted under this secret; the spawned child must use
// the same one, or the parent could not decrypt the state it left.
const std::string kSecret = "register-machine-secret";

TEST(StoreEndpoint, IsAPrivateLanAddressWithAPortNormalised) {
  struct Case {
    const char* given;
    const char* normalised;  // nullptr: "setup_invalid_address"
  };
  const Case cases[] = {
      {"192.168.1.50", "192.168.1.50:43200"},
      {"192.168.1.50:5000", "192.168.1.50:5000"},
      {"  10.0.0.7:43200\t\n", "10.0.0.7:43200"},
      {"\u00a0172.31.255.1 ", "172.31.255.1:43200"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"169.254.3.4", "169.254.3.4:43200"},
      {"[fe80::1]:5000", "[fe80::1]:5000"},
      {"[FE80:0:0::0001]:5000", "[fe80::1]:5000"},
      {"fe80::1", "[fe80::1]:43200"},
      {"[::1]:43200", "[::1]:43200"},
      {"fd12:3456::9", "[fd12:3456::9]:43200"},
      // A link-local address keeps the zone that names its link.
      {"[fe80::1%eth0]:5000", "[fe80::1%eth0]:5000"},
      {"[FE80::0001%3]:5000", "[fe80::1%3]:5000"},
      {"fe80::1%eth0", "[fe80::1%eth0]:43200"},
      {"[fd12::9%eth0]:43200", nullptr},
      {"[fe80::1%]:43200", nullptr},
      {"[fe80::1%eth 0]:43200", nullptr},
      {"[fe80::1%a/b]:43200", nullptr},
      {"192.168.1.50%eth0:43200", nullptr},
      {"8.8.8.8:43200", nullptr},
      {"172.32.0.1", nullptr},
      {"192.169.0.1", nullptr},
      {"0.0.0.0", nullptr},
      {"192.168.1.50:0", nullptr},
      {"192.168.1.50:65536", nullptr},
      {"192.168.1.50 :43200", nullptr},
      {"[2001:db8::1]:43200", nullptr},
      {"[::ffff:192.168.1.50]:43200", nullptr},
      {"[fe80::1]", nullptr},
      {"main-pc.local:43200", nullptr},
      {"https://192.168.1.50:43200", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    auto r = parse_store_endpoint(c.given);
    if (c.normalised) {
      ASSERT_TRUE(r) << c.given << ": " << r.error().message;
      EXPECT_EQ(*r, c.normalised) << c.given;
    } else {
      ASSERT_FALSE(r) << c.given << " gave " << *r;
      EXPECT_EQ(r.error().message, "setup_invalid_address") << c.given;
    }
  }
}

// A low-order point makes the shared secret zero whatever the private key is, so a key derived
// from it would hold no secret. Both the key derivation and the challenge must refuse it with the
// same text, whichever way the library reports it.
TEST(PairingKey, LowOrderStoreKeysAreRefusedHoweverX25519ReportsThem) {
  JoinIntent intent;
  intent.private_key = std::string(64, '7');
  intent.hello = {"r", "d", "n", ""};
  // Points of order 1, 2, 4 and 8 (and their non-canonical forms): OpenSSL
  // refuses some at the exchange and gives zeros for others.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    intent.host_public = low;
    EXPECT_EQ(derive_pairing_key(intent).error().message, "Invalid pairing key") << low;
    EXPECT_EQ(pairing_challenge(intent).error().message, "Invalid pairing key") << low;
  }
  // 66 hex digits are 33 bytes, one too many; "00" is one byte and "zz" is not hex. The string has
  // a name because the list keeps only its c_str() pointer.
  const std::string too_long(66, 'a');
  for (const char* bad : {"", "00", "zz", too_long.c_str()}) {
    intent.host_public = bad;
    EXPECT_EQ(derive_pairing_key(intent).error().message, "Invalid pairing key") << bad;
  }
  // Without a store key there is nothing to derive a code from yet. The case after it still has no
  // store key but reports the bad private key, so the private key is checked first.
  intent.host_public.reset();
  EXPECT_EQ(pairing_challenge(intent).error().message, "Pairing challenge unavailable");
  intent.private_key = "abc";
  EXPECT_EQ(pairing_challenge(intent).error().message, "Invalid pairing state");
}

// The register's side of one join: its own empty data directory.
struct Joiner {
  // A Joiner holds nothing but this directory: each call works from the files in it, so a second
  // call behaves like one made after a restart.
  TempDir dir;
  Result<nlohmann::ordered_json> join(const std::string& endpoint, const std::string& name) {
    return store_setup_join(dir.path(), endpoint, name, kSecret);
  }
  Result<nlohmann::ordered_json> status() { return store_setup_join_status(dir.path(), kSecret); }
  JoinIntent intent() {
    auto i = load_join_intent(dir.path(), kSecret);
    EXPECT_TRUE(i) << i.error().message;
    return i ? *i : JoinIntent{};
  }
  bool pending() const { return fs::exists(dir / kStoreJoinFile); }
  RegisterConnection saved_connection() {
    auto text = read_encrypted_text(dir / "store-register.enc", kSecret);
    EXPECT_TRUE(text) << text.error().message;
    auto c = decode_register_connection(text ? *text : "");
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : RegisterConnection{};
  }
};

// Callers compare dump() text, so the member order state, code, name is checked too. The name goes
// in unescaped and must need no JSON escaping.
std::string waiting(const std::string& code, const std::string& name) {
  return R"({"state":"waiting","code":")" + code + R"(","name":")" + name + R"("})";
}

// An HTTPS relay in front of the store. With the store's own identity it is
// a transparent hop that can hold a greeting after forwarding it; with
// another certificate for the store's host name it is a party in the middle
// that shows its own certificate on first contact.
class Relay {
 public:
  // `presented` is the certificate shown to the register; `store_ca` is what the relay itself uses
  // to reach the real store. The handlers are added in the body, after all members exist.
  Relay(const GeneratedCertificate& presented, uint16_t store_port, fs::path store_ca, bool swap_certificate)
      : server_(vpos::testing::HttpsServerOptions{presented.certificate_pem, presented.private_key_pem}),
        store_port_(store_port),
        store_ca_(std::move(store_ca)) {
    // The certificate is captured by value, since the handler can outlive the constructor's
    // reference argument.
    server_.on("GET", "/v1/pairing/info", [this, swap_certificate, presented](const vpos::testing::HttpRequest&) {
      StoreReply r = StoreClient(store_ca_, store_port_).get("/v1/pairing/info");
      // Parsing with exceptions off gives a discarded value for a bad body, so is_object() guards
      // the swap. The swapped text matches the certificate the relay's TLS shows, so the register
      // sees one consistent identity.
      json body = json::parse(r.body, nullptr, false);
      if (swap_certificate && body.is_object()) body["certificate"] = presented.certificate_pem;
      return vpos::testing::HttpReply::json(int(r.status), body.dump());
    });
    // The path is captured as std::string, so the handler owns its text and the comparison below
    // is by content, not by pointer.
    for (const char* path : {"/v1/pairing/request", "/v1/pairing/result"})
      server_.on("POST", path, [this, path = std::string(path)](const vpos::testing::HttpRequest& req) {
        StoreReply r = StoreClient(store_ca_, store_port_).post(path, {}, req.body);
        if (path == "/v1/pairing/request") hold_after_forwarding();
        return vpos::testing::HttpReply::json(int(r.status), r.body);
      });
  }
  // A handler may still be waiting in hold_after_forwarding(), so it is woken before the server
  // stops. The explicit stop is needed because server_ is declared first and so destroyed last,
  // after the mutex and condition variable its handlers use.
  ~Relay() {
    release();
    server_.stop();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> greetings() const {
    std::vector<std::string> out;
    for (const vpos::testing::HttpRequest& r : server_.requests_to("/v1/pairing/request")) out.push_back(r.body);
    return out;
  }
  // The next greeting is forwarded to the store and its reply held until release().
  void hold_next_greeting() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  // held_ stays true, so a second hold on the same relay could not be awaited with
  // wait_until_held().
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  // Passes straight through unless a hold was armed. Otherwise it tells the waiting test and
  // sleeps with the mutex released, so release() can take it; the 60-second limit ends the wait if
  // no release comes.
  void hold_after_forwarding() {
    std::unique_lock lock(mutex_);
    if (!hold_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !hold_; });
  }
  vpos::testing::HttpsServer server_;
  uint16_t store_port_;
  fs::path store_ca_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false, held_ = false;
};

// The fixture plays the store's side: an administrator signed in on kRegA opens the window and
// decides requests, while a Joiner plays the new register. The base SetUp must run first, as
// client() and login() need the running store.
struct JoinAtStore : RegisterAtStore {
  std::unique_ptr<StoreClient> admin_client;
  std::string admin;
  void SetUp() override {
    RegisterAtStore::SetUp();
    admin_client = client();
    admin = login(*admin_client, kRegA, kAdmin.pin);
  }
  void TearDown() override {
    admin_client.reset();
    RegisterAtStore::TearDown();
  }
  std::string store_endpoint() const { return "127.0.0.1:" + std::to_string(server->port()); }
  void open_window() { ASSERT_EQ(admin_client->post("/v1/pairing/open", cashier(kRegA, admin), "").status, 200); }
  json listed() { return body_of(admin_client->get("/v1/pairing/requests", cashier(kRegA, admin)))["requests"]; }
  // `what` is the last part of the path, "approve" or "deny". The code is the one typed by the
  // owner; a wrong one refuses an approval, while a denial works with an empty code.
  StoreReply decide(const char* what, const std::string& request_id, const std::string& code) {
    return admin_client->post(std::string("/v1/pairing/") + what, cashier(kRegA, admin),
                              json{{"requestId", request_id}, {"code", code}}.dump());
  }
  int64_t registers() { return count(db.get(), "SELECT COUNT(*) FROM store_registers"); }
};

TEST_F(JoinAtStore, BothSidesShowOneCodeAndApprovalSavesTheConnectionForTheEndpointUsed) {
  open_window();
  Joiner reg;
  auto joined = reg.join(" " + store_endpoint() + " ", "  Till 9 ");
  ASSERT_TRUE(joined) << joined.error().message;
  const std::string code = (*joined)["code"];
  EXPECT_EQ(joined->dump(), waiting(code, "Till 9"));
  ASSERT_EQ(code.size(), 6u);

  // Taken now because the completed join deletes the file, and the ids are still needed to check
  // the saved connection.
  const JoinIntent intent = reg.intent();
  EXPECT_EQ(intent.endpoint, store_endpoint());
  EXPECT_EQ(intent.connection.certificate_pem, identity.certificate_pem);
  EXPECT_EQ(intent.connection.store_id, "store-1");
  EXPECT_TRUE(intent.connection.register_id.empty() && intent.connection.credential.empty());
  EXPECT_NE(intent.hello.request_id, intent.hello.device_id);
  EXPECT_EQ(listed(), json::parse(R"([{"requestId":")" + intent.hello.request_id + R"(","name":"Till 9","code":")" +
                                  code + R"("}])"));

  // The setup status shows the pending join with its code.
  auto view = pending_join_view(reg.dir.path(), kSecret);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->dump(), R"({"endpoint":")" + store_endpoint() + R"(","name":"Till 9","code":")" + code + R"("})");

  // Another PC or name while this one is pending.
  EXPECT_EQ(reg.join("127.0.0.2:" + std::to_string(server->port()), "Till 9").error().message, "setup_pending_pairing");
  EXPECT_EQ(reg.join(store_endpoint(), "Till 10").error().message, "setup_pending_pairing");

  auto polled = reg.status();
  ASSERT_TRUE(polled) << polled.error().message;
  EXPECT_EQ(polled->dump(), R"({"state":"waiting","code":")" + code + R"("})");

  const int64_t before = registers();
  // Approval changes the store alone. The register learns of it at the next status(), which also
  // decrypts the sealed record, saves it and removes the pending file.
  ASSERT_EQ(decide("approve", intent.hello.request_id, code).status, 200);
  auto done = reg.status();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->dump(), R"({"state":"complete","code":")" + code + R"("})");
  EXPECT_EQ(registers(), before + 1);
  EXPECT_FALSE(reg.pending());

  // The store seals its loopback address; the register keeps the one it used.
  const RegisterConnection saved = reg.saved_connection();
  EXPECT_EQ(saved.endpoint, store_endpoint());
  EXPECT_EQ(saved.device_id, intent.hello.device_id);
  EXPECT_EQ(saved.certificate_pem, identity.certificate_pem);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM store_registers WHERE id = '" + saved.register_id +
                                "' AND device_id = '" + intent.hello.device_id + "' AND name = 'Till 9'"),
            1);
  // And the saved connection works as this register's channel to the store.
  auto client = register_client(saved);
  auto boot = store_register_boot(*client);
  EXPECT_TRUE(boot) << boot.error().message;

  // Paired: no second join, no status, no cancel.
  EXPECT_EQ(reg.join(store_endpoint(), "Till 9").error().message, "setup_existing_data");
  EXPECT_EQ(reg.status().error().message, "setup_existing_data");
  EXPECT_EQ(store_setup_cancel_join(reg.dir.path()).error().message, "Register is already paired");
  auto after = pending_join_view(reg.dir.path(), kSecret);
  EXPECT_EQ(after->dump(), "null");
}

TEST_F(JoinAtStore, RefusalsOfTheStoreReachTheUiAndADeniedJoinStaysUntilCancelled) {
  Joiner reg;
  // Window never opened: the intent is kept without a store key.
  EXPECT_EQ(reg.join(store_endpoint(), "Till 9").error().message, "setup_pairing_closed");
  // The greeting is refused, yet the join stays pending, because the intent is written before the
  // greeting is sent.
  ASSERT_TRUE(reg.pending());
  EXPECT_EQ(reg.intent().host_public, std::nullopt);
  EXPECT_EQ(pending_join_view(reg.dir.path(), kSecret)->dump(),
            R"({"endpoint":")" + store_endpoint() + R"(","name":"Till 9","code":null})");
  // Polling needs a store key as well, and without one it ends in the text that a missing join
  // also gives.
  EXPECT_EQ(reg.status().error().message, "setup_pairing_expired");

  open_window();
  // Same endpoint and name as the kept intent, so this continues the earlier join instead of
  // meeting "setup_pending_pairing".
  auto joined = reg.join(store_endpoint(), "Till 9");
  ASSERT_TRUE(joined) << joined.error().message;
  const std::string code = (*joined)["code"];
  ASSERT_EQ(decide("deny", reg.intent().hello.request_id, "").status, 200);
  auto denied = reg.status();
  ASSERT_TRUE(denied) << denied.error().message;
  EXPECT_EQ(denied->dump(), R"({"state":"denied","code":")" + code + R"("})");
  EXPECT_TRUE(reg.pending());

  ASSERT_TRUE(store_setup_cancel_join(reg.dir.path()));
  EXPECT_FALSE(reg.pending());
  EXPECT_TRUE(store_setup_cancel_join(reg.dir.path())) << "nothing to cancel is not an error";
  EXPECT_EQ(reg.status().error().message, "setup_pairing_expired");

  // Nothing listens: the first contact fails and nothing is kept.
  Joiner other;
  EXPECT_EQ(other.join("127.0.0.1:" + std::to_string(unused_loopback_port()), "Till 9").error().message,
            "setup_connection_failed");
  EXPECT_FALSE(other.pending());
  for (const char* name : {"", "    ", "\u3000"})
    EXPECT_EQ(other.join(store_endpoint(), name).error().message, "setup_register_name") << name;
  EXPECT_EQ(other.join(store_endpoint(), std::string(101, 'n')).error().message, "setup_register_name");
  EXPECT_EQ(other.join("8.8.8.8", "Till").error().message, "setup_invalid_address");
  auto longest = other.join(store_endpoint(), std::string(100, 'n'));
  EXPECT_TRUE(longest) << longest.error().message;

  // A PC with data of its own never joins.
  Joiner standalone;
  std::ofstream(standalone.dir / "pos.db") << "";
  EXPECT_EQ(standalone.join(store_endpoint(), "Till").error().message, "setup_existing_data");
}

// Run by KilledAfterTheIntentIsSavedTheSameJoinCompletes as a process of its
// own, which the test kills while its greeting is held.
TEST(JoinChild, DISABLED_JoinsOnce) {
  // The inputs come through the environment because the command line is taken up by the test
  // runner's options. The DISABLED_ prefix keeps ordinary runs from starting it.
  const char* dir = std::getenv("VPOS_JOIN_DIR");
  const char* endpoint = std::getenv("VPOS_JOIN_ENDPOINT");
  ASSERT_TRUE(dir && endpoint);
  (void)store_setup_join(dir, endpoint, "Till 9", kSecret);
}

TEST_F(JoinAtStore, KilledAfterTheIntentIsSavedTheSameJoinCompletesWithOneRegister) {
  open_window();
  // The store's own identity and no swap: the relay changes nothing the code is computed from, so
  // this test concerns the lost reply alone.
  Relay relay(identity, server->port(), ca_file(), false);
  // Armed before the child starts; otherwise its greeting could pass through and the join finish
  // before the kill.
  relay.hold_next_greeting();
  Joiner reg;
  // These strings must live until the spawn, since the array below holds pointers into them.
  std::string dir_env = "VPOS_JOIN_DIR=" + reg.dir.path().string(),
              endpoint_env = "VPOS_JOIN_ENDPOINT=" + relay.endpoint();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(dir_env.data());
  env.push_back(endpoint_env.data());
  env.push_back(nullptr);
  std::string also = "--gtest_also_run_disabled_tests", filter = "--gtest_filter=JoinChild.DISABLED_JoinsOnce";
  // The child is this same test binary. The filter limits it to the one joining test, so it cannot
  // spawn further children, and the other option is needed because that test is disabled.
  char* argv[] = {const_cast<char*>("/proc/self/exe"), also.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);

  // The store took the greeting; the joining process dies before its reply.
  const bool held = relay.wait_until_held();
  ::kill(child, SIGKILL);
  // waitpid returns once the child is gone, so the join file can no longer change when it is read
  // below. SIGKILL cannot be handled, so the child has no chance to tidy up.
  int status = 0;
  ::waitpid(child, &status, 0);
  relay.release();
  // Checked only now, after the kill and the release, so that a greeting that never came leaves
  // neither a child process nor a held handler behind.
  ASSERT_TRUE(held) << "the greeting never reached the store";
  ASSERT_TRUE(reg.pending());
  const JoinIntent first = reg.intent();
  EXPECT_EQ(first.host_public, std::nullopt);
  ASSERT_EQ(listed().size(), 1u);

  // After the restart the same join sends the identical greeting, and the
  // store answers it as the one it already holds.
  auto joined = reg.join(relay.endpoint(), "Till 9");
  ASSERT_TRUE(joined) << joined.error().message;
  const auto greetings = relay.greetings();
  ASSERT_EQ(greetings.size(), 2u);
  EXPECT_EQ(greetings[0], greetings[1]);
  // The greeting is rebuilt from the saved intent: fresh ids or a fresh key pair would no longer
  // match the request the store already holds.
  EXPECT_EQ(json::parse(greetings[1]), json({{"requestId", first.hello.request_id},
                                             {"deviceId", first.hello.device_id},
                                             {"name", "Till 9"},
                                             {"publicKey", first.hello.public_key}}));
  // Once more, now that the store's key is known: still the same greeting and code.
  auto again = reg.join(relay.endpoint(), "Till 9");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->dump(), joined->dump());
  EXPECT_EQ(relay.greetings().back(), greetings[0]);

  const json requests = listed();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["code"], (*joined)["code"]);
  const int64_t before = registers();
  ASSERT_EQ(decide("approve", first.hello.request_id, (*joined)["code"]).status, 200);
  auto done = reg.status();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["state"], "complete");
  EXPECT_EQ(registers(), before + 1);
  EXPECT_EQ(reg.saved_connection().endpoint, relay.endpoint());
}

// The register takes its certificate from first contact, so here it uses the relay's while the
// store uses its own. The certificate's hash goes into the pairing key, as ScriptedStore::sealed()
// shows, so the two sides derive different codes and comparing the screens reveals the relay.
TEST_F(JoinAtStore, ARelayWithItsOwnCertificateMakesTheCodesDifferAndApprovalFails) {
  open_window();
  auto own = generate_store_certificate();
  ASSERT_TRUE(own) << own.error().message;
  Relay relay(*own, server->port(), ca_file(), true);
  Joiner reg;
  auto joined = reg.join(relay.endpoint(), "Till 9");
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(reg.intent().connection.certificate_pem, own->certificate_pem);

  const json requests = listed();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0]["code"], (*joined)["code"]) << "the store's screen must not match the register's";
  // The owner types what the register shows: refused.
  const int64_t before = registers();
  StoreReply approved = decide("approve", reg.intent().hello.request_id, (*joined)["code"]);
  EXPECT_EQ(approved.status, 400);
  EXPECT_EQ(error_of(approved), "setup_pairing_mismatch");
  // A refused approval must create no register, and the request stays open: the poll after it
  // still says "waiting", not "denied".
  EXPECT_EQ(registers(), before);
  auto polled = reg.status();
  ASSERT_TRUE(polled) << polled.error().message;
  EXPECT_EQ((*polled)["state"], "waiting");
}

// A scripted store with the store's identity: replies shaped by the test,
// with a pairing key derived as the store derives it.
struct ScriptedStore {
  GeneratedCertificate identity = *generate_store_certificate();
  std::string store_id = "store-1";
  vpos::testing::HttpsServer server{
      vpos::testing::HttpsServerOptions{identity.certificate_pem, identity.private_key_pem}};
  std::optional<X25519KeyPair> keys = x25519_generate();
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // The JSON object's text grown to exactly `size` bytes with a filler member.
  static std::string sized(json body, size_t size) {
    // The empty filler is measured first, then replaced by size - base plain characters of one
    // byte. A challenge() body is 87 bytes with the empty filler, so size 100 adds 13. `size` must
    // be at least that base, because the subtraction is unsigned.
    body["~"] = "";
    const size_t base = body.dump().size();
    body["~"] = std::string(size - base, 'x');
    return body.dump();
  }
  std::string info(size_t size = 0) const {
    json body{{"storeId", store_id}, {"certificate", identity.certificate_pem}};
    return size ? sized(body, size) : body.dump();
  }
  std::string challenge(size_t size = 0) const {
    json body{{"publicKey", to_hex(keys->public_key)}};
    return size ? sized(body, size) : body.dump();
  }
  // The record sealed under the key of the greeting the register sent.
  std::string sealed(const JoinHello& hello, const RegisterConnection& record) const {
    // Does the store's half of the exchange: the greeting's public key is decoded to 32 bytes and
    // combined with the store's private key. The register must reach the same secret from its
    // private key and the key in challenge().
    Bytes32 theirs;
    auto raw = decode_hex(hello.public_key);
    std::copy(raw->begin(), raw->end(), theirs.begin());
    auto shared = x25519_shared_secret(*keys, theirs);
    // The key is bound to request, device, store id and certificate hash, so a change in any of
    // them on one side gives a key that cannot open the record.
    Bytes32 key = lan_pairing_key(*shared, hello.request_id, hello.device_id,
                                  store_id + ":" + sha256_hex(identity.certificate_pem));
    std::string plain = encode_register_connection(record);
    auto box = encrypt_with_secret(to_hex(key), reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    return json{{"state", "complete"}, {"encrypted", to_hex(*box)}}.dump();
  }
};

TEST(JoinReplies, PairingRepliesAreReadUpTo32768Bytes) {
  ScriptedStore store;
  Joiner reg;
  store.server.on("GET", "/v1/pairing/info",
                  vpos::testing::HttpReply::json(200, store.info(kPairingResponseLimit + 1)));
  EXPECT_EQ(reg.join(store.endpoint(), "Till").error().message, "Invalid pairing response size");
  EXPECT_FALSE(reg.pending());
  // Counted as it arrives: a reply that announces megabytes and stalls past
  // the limit is refused there, not read to its end or its time-out.
  store.server.on("GET", "/v1/pairing/info",
                  vpos::testing::HttpReply::stalled_body(200, store.info(8 << 20), kPairingResponseLimit + 4096));
  EXPECT_EQ(reg.join(store.endpoint(), "Till").error().message, "Invalid pairing response size");

  // Setting a path again takes the place of its earlier reply; the test counts on that to lead one
  // register through successive answers. Now exactly at the limit, the info reply passes and the
  // challenge is tried.
  store.server.on("GET", "/v1/pairing/info", vpos::testing::HttpReply::json(200, store.info(kPairingResponseLimit)));
  store.server.on("POST", "/v1/pairing/request",
                  vpos::testing::HttpReply::json(200, store.challenge(kPairingResponseLimit + 1)));
  EXPECT_EQ(reg.join(store.endpoint(), "Till").error().message, "Invalid pairing response size");
  ASSERT_TRUE(reg.pending()) << "the intent is saved before the greeting";
  EXPECT_EQ(reg.intent().host_public, std::nullopt);

  store.server.on("POST", "/v1/pairing/request",
                  vpos::testing::HttpReply::json(200, store.challenge(kPairingResponseLimit)));
  auto joined = reg.join(store.endpoint(), "Till");
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(reg.intent().host_public, to_hex(store.keys->public_key));

  // Store refusals carry their text; anything else is a connection failure.
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // A string error with a failing status is passed on as it is, while a number there or a body
  // that is not JSON becomes the general connection text. A 200 reply is checked in two steps: 7
  // is not a string, and "00" is a string but decodes to one byte instead of 32.
  for (const Case& c :
       {Case{400, R"({"error":"setup_pairing_busy"})", "setup_pairing_busy"},
        Case{503, R"({"error":7})", "setup_connection_failed"}, Case{200, "not json", "setup_connection_failed"},
        Case{200, R"({"publicKey":7})", "Invalid pairing challenge"},
        Case{200, R"({"publicKey":"00"})", "Invalid pairing key"}}) {
    store.server.on("POST", "/v1/pairing/request", vpos::testing::HttpReply::json(c.status, c.body));
    // Endpoint and name match the pending intent, so each round sends the same greeting again
    // rather than being refused as a second join.
    EXPECT_EQ(reg.join(store.endpoint(), "Till").error().message, c.error) << c.body;
  }
  // A refused key is not kept: the code of the earlier answer stands.
  EXPECT_EQ(reg.intent().host_public, to_hex(store.keys->public_key));
}

TEST(JoinReplies, FirstContactMustNameTheStoreAndItsCertificate) {
  ScriptedStore store;
  struct Case {
    const char* info;
    const char* error;
  };
  for (const Case& c :
       {Case{R"({"certificate":"x"})", "Invalid store identity"},
        Case{R"({"storeId":1,"certificate":"x"})", "Invalid store identity"},
        Case{R"({"storeId":"s"})", "Invalid store certificate"}, Case{R"([])", "Invalid store identity"}}) {
    Joiner reg;
    store.server.on("GET", "/v1/pairing/info", vpos::testing::HttpReply::json(200, c.info));
    EXPECT_EQ(reg.join(store.endpoint(), "Till").error().message, c.error) << c.info;
    EXPECT_FALSE(reg.pending());
  }
  Joiner reg;
  store.server.on("GET", "/v1/pairing/info", vpos::testing::HttpReply::json(503, store.info()));
  EXPECT_EQ(reg.join(store.endpoint(), "Till").error().message, "setup_connection_failed");
}

TEST(JoinReplies, ASealedRecordOfAnotherDeviceStoreOrCertificateKeepsTheJoin) {
  ScriptedStore store;
  store.server.on("GET", "/v1/pairing/info", vpos::testing::HttpReply::json(200, store.info()));
  store.server.on("POST", "/v1/pairing/request", vpos::testing::HttpReply::json(200, store.challenge()));
  Joiner reg;
  ASSERT_TRUE(reg.join(store.endpoint(), "Till"));
  const JoinIntent intent = reg.intent();
  // The sealed endpoint is fixed at port 43200 while the scripted server has a port of its own, so
  // the last check can tell the endpoint used from the one sealed.
  const RegisterConnection good{
      store.store_id,   "reg-9", intent.hello.device_id, std::string(64, 'f'), store.identity.certificate_pem,
      "127.0.0.1:43200"};
  struct Case {
    const char* what;
    std::function<void(RegisterConnection&)> change;
  };
  // Each case spoils one field of a good record. The certificate differs by one line feed, so it
  // is compared as text, not as a parsed certificate.
  const Case cases[] = {
      {"another device", [](RegisterConnection& c) { c.device_id = "0190aaaa-0000-7000-8000-000000000001"; }},
      {"another store", [](RegisterConnection& c) { c.store_id = "store-2"; }},
      {"another certificate", [](RegisterConnection& c) { c.certificate_pem += "\n"; }},
  };
  for (const Case& c : cases) {
    RegisterConnection record = good;
    c.change(record);
    // Sealed under the right key, the record decrypts; only the comparison of its contents with
    // the intent can refuse it.
    store.server.on("POST", "/v1/pairing/result",
                    vpos::testing::HttpReply::json(200, store.sealed(intent.hello, record)));
    EXPECT_EQ(reg.status().error().message, "setup_pairing_mismatch") << c.what;
    EXPECT_TRUE(reg.pending()) << c.what;
    EXPECT_FALSE(fs::exists(reg.dir / "store-register.enc")) << c.what;
  }
  // A null, text that is not hex and a missing member all fail before decryption, hence one text
  // in place of a decryption error.
  for (const char* result : {R"({"state":"complete","encrypted":null})", R"({"state":"complete","encrypted":"zz"})",
                             R"({"state":"complete"})"}) {
    store.server.on("POST", "/v1/pairing/result", vpos::testing::HttpReply::json(200, result));
    EXPECT_EQ(reg.status().error().message, "Invalid paired identity") << result;
  }
  // Sealed under another key: the decryption's own text.
  store.server.on(
      "POST", "/v1/pairing/result",
      vpos::testing::HttpReply::json(200, json{{"state", "complete"}, {"encrypted", std::string(120, 'a')}}.dump()));
  // 120 hex digits decode to 60 bytes, so this gets past the hex check and fails in the
  // decryption.
  EXPECT_EQ(reg.status().error().message, "Decryption failed \u2014 wrong machine");
  // A state the register does not know is shown as the store sent it.
  store.server.on("POST", "/v1/pairing/result", vpos::testing::HttpReply::json(200, R"({"encrypted":null})"));
  EXPECT_EQ((*reg.status())["state"], nullptr);

  store.server.on("POST", "/v1/pairing/result", vpos::testing::HttpReply::json(200, store.sealed(intent.hello, good)));
  auto done = reg.status();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["state"], "complete");
  EXPECT_FALSE(reg.pending());
  EXPECT_EQ(reg.saved_connection().endpoint, store.endpoint());
}

TEST(JoinIntentFile, RoundTripsAndRefusesAnythingElse) {
  JoinIntent intent;
  intent.endpoint = "192.168.1.50:43200";
  intent.hello = {"0190aaaa-0000-7000-8000-000000000001", "0190aaaa-0000-7000-8000-000000000002", "Till",
                  std::string(64, 'a')};
  intent.private_key = std::string(64, 'b');
  intent.connection = {"store-1", "", "", "", "pem", "192.168.1.50:43200"};
  const std::string text = encode_join_intent(intent);
  // The whole text is compared, so the member names, their order and the explicit null for a store
  // key not yet received are all part of the format.
  EXPECT_EQ(text, R"({"endpoint":"192.168.1.50:43200","hello":{"requestId":"0190aaaa-0000-7000-8000-000000000001",)"
                  R"("deviceId":"0190aaaa-0000-7000-8000-000000000002","name":"Till","publicKey":")" +
                      std::string(64, 'a') + R"("},"private":")" + std::string(64, 'b') +
                      R"(","connection":{"storeId":"store-1","registerId":"","deviceId":"","credential":"",)"
                      R"("certificatePem":"pem","endpoint":"192.168.1.50:43200"},"host_public":null})");
  EXPECT_EQ(*decode_join_intent(text), intent);
  intent.host_public = std::string(64, 'c');
  EXPECT_EQ(*decode_join_intent(encode_join_intent(intent)), intent);

  json j = json::parse(text);
  // Each change makes one departure from a valid file: a member missing, one too many, or one of
  // the wrong type, at the top and inside hello and connection. A null host_public is valid but an
  // absent one is not.
  for (const auto& change : std::vector<std::function<void(json&)>>{
           [](json& v) { v.erase("host_public"); }, [](json& v) { v["extra"] = 1; },
           [](json& v) { v["host_public"] = 5; }, [](json& v) { v["hello"].erase("name"); },
           [](json& v) { v["hello"]["name"] = nullptr; }, [](json& v) { v["connection"]["endpoint"] = 1; },
           [](json& v) { v["private"] = json::array(); }}) {
    json bad = j;
    change(bad);
    EXPECT_EQ(decode_join_intent(bad.dump()).error().message, "Invalid pairing recovery state") << bad.dump();
  }
  EXPECT_EQ(decode_join_intent(R"({"endpoint":"a","endpoint":"b"})").error().message, "Invalid pairing recovery state");

  TempDir dir;
  EXPECT_EQ(load_join_intent(dir.path(), kSecret).error().message, "setup_pairing_expired");
  ASSERT_TRUE(save_join_intent(dir.path(), intent, kSecret));
  EXPECT_EQ(*load_join_intent(dir.path(), kSecret), intent);
  EXPECT_EQ(load_join_intent(dir.path(), "another machine").error().message, "Decryption failed \u2014 wrong machine");
}

// A store on a link-local address is reached on the link its zone names: the
// endpoint given keeps the zone, and the register's first contact connects
// there (its TLS then fails against this bare listener; the connection is
// what counts).
TEST(StoreEndpoint, ALinkLocalStoreIsReachedOnTheLinkItsZoneNames) {
  // Root is needed to create interfaces, and the variable stands for a separate network namespace,
  // so a plain run as root leaves the machine's own network alone.
  if (geteuid() != 0 || !std::getenv("VORTHANE_IN_NETNS"))
    GTEST_SKIP() << "makes an interface: as root inside a test namespace only";
  // A veth pair is two linked interfaces; both ends must be up before the link carries traffic.
  // The && chain makes the result 0 only if all three commands worked.
  ASSERT_EQ(std::system("ip link add vpst0 type veth peer name vpst1 && ip link set vpst0 up && "
                        "ip link set vpst1 up"),
            0);
  ASSERT_TRUE(vpos::testing::add_reachable_ipv6("fe80::c", "vpst0"));
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v6("fe80::c%vpst0"), 0));
  const std::string port = std::to_string(listening.local_endpoint().port());
  auto endpoint = parse_store_endpoint("[fe80::c%vpst0]:" + port);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  EXPECT_EQ(*endpoint, "[fe80::c%vpst0]:" + port);
  std::atomic<bool> accepted = false;
  boost::asio::ip::tcp::socket peer(io);
  // The accept must be queued before the thread starts, or the io_context would have no work and
  // run_for would return at once. Closing the peer ends the client's TLS attempt without a wait
  // for a time-out.
  listening.async_accept(peer, [&](boost::system::error_code ec) {
    accepted = !ec;
    peer.close();
  });
  std::thread serve([&] { io.run_for(std::chrono::seconds(60)); });
  auto contact = first_contact_get(*endpoint, "/identity", 1024);
  // The connection is queued at the listener once the register has made it,
  // but a busy machine may not have run the accept yet: the serving thread
  // ends as soon as it has (the pending accept was its only work).
  serve.join();
  EXPECT_TRUE(accepted) << "the first contact reached the link-local store: "
                        << (contact ? "a reply" : contact.error().message);
  std::system("ip link del vpst0");
}

}  // namespace
}  // namespace vpos
