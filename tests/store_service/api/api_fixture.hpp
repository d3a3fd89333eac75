// A running store API for tests: a real migrated store database in a
// temporary data directory, the store's certificate, the real route table
// behind the real HTTPS server on 127.0.0.1 (an ephemeral port), and
// libcurl clients that trust only that certificate.
//
// The shop: employees admin (PIN 1111), manager (2222), cashier (3333) and
// an inactive one (4444); the main register, registers A and B (each with
// an open shift), and an inactive register, each with a known credential.
// The clock of sessions, the PIN lockout and pairing is the fixture's:
// advance() lets time pass. The PIN limiter is the fixture's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/ids.hpp"
#include "migrations/migrations.hpp"
#include "pin_auth/pin.hpp"
#include "sales/writer_fixture.hpp"
#include "store_service/api/store_client.hpp"
#include "store_service/http/server.hpp"
#include "store_service/protocol/register_connection.hpp"
#include "store_service/server/routes.hpp"
#include "store_service/server/tls.hpp"
#include "support/eventually.hpp"

namespace vpos::testing {

struct ShopRegister {
  std::string id;
  std::string credential;
  int terminal_code;
  bool main = false;
  bool active = true;
};

inline const ShopRegister kMainRegister{"reg-main", std::string(64, 'a'), 1, true};
inline const ShopRegister kRegA{"reg-a", std::string(64, 'b'), 2};
inline const ShopRegister kRegB{"reg-b", std::string(64, 'c'), 3};
inline const ShopRegister kRegOff{"reg-off", std::string(64, 'd'), 4, false, false};

struct ShopEmployee {
  std::string id, role, pin;
  bool active = true;
};
inline const ShopEmployee kAdmin{"emp-admin", "admin", "1111"};
inline const ShopEmployee kManager{"emp-manager", "manager", "2222"};
inline const ShopEmployee kCashier{"emp-cashier", "cashier", "3333"};
inline const ShopEmployee kGone{"emp-gone", "cashier", "4444", false};

inline std::string pin_hash_of(const std::string& pin) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mutex);
  auto& h = made[pin];
  if (h.empty()) h = *hash_pin(pin);
  return h;
}

inline std::string bearer(const ShopRegister& r) { return "authorization: Bearer " + r.credential; }
inline std::string session_header(const std::string& token) { return "x-vorthane-session: " + token; }

struct StoreApi : ::testing::Test {
  TempDir dir;
  std::filesystem::path db_path = dir / "pos.db";
  SqliteDb db = open_test_db(db_path);  // the test's own view of the store
  std::atomic<int64_t> clock_offset_s{0};
  PinAttemptLimiter limiter;
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<StoreServerState> state;
  GeneratedCertificate identity = *generate_store_certificate();
  asio::io_context ioc;
  asio::thread_pool blocking{4};
  std::shared_ptr<vpos::HttpsServer> server;
  std::vector<std::thread> threads;
  std::atomic<bool> served{false};

  SessionClock::time_point now() const { return SessionClock::now() + std::chrono::seconds(clock_offset_s.load()); }
  void advance(std::chrono::seconds by) { clock_offset_s += by.count(); }

  void SetUp() override {
    ASSERT_TRUE(run_migrations(db.get()));
    exec_ok(db.get(), "INSERT OR REPLACE INTO settings(key,value) VALUES ('store_id','store-1')");
    for (const ShopEmployee& e : {kAdmin, kManager, kCashier, kGone}) add_employee(e);
    for (const ShopRegister& r : {kMainRegister, kRegA, kRegB, kRegOff}) add_register(r);
    std::ofstream(dir / "store-certificate.pem") << identity.certificate_pem;
    std::ofstream(dir / "client-ca.pem") << identity.certificate_pem;

    PoolOptions options;
    options.path = db_path;
    auto opened = ConnectionPool::open(options);
    ASSERT_TRUE(opened) << opened.error().message;
    pool = *opened;
    state = std::make_shared<StoreServerState>([this] { return now(); });
    state->pool = pool;
    state->store_id = "store-1";
    state->data_dir = dir.path();
    state->blocking = &blocking;
    state->limiter = &limiter;
    state->machine_id = "test-machine-identifier";
    start_server();
  }

  void start_server() {
    auto ctx = build_store_tls_context(identity.certificate_pem, identity.private_key_pem);
    ASSERT_TRUE(ctx) << ctx.error().message;
    server = std::make_shared<vpos::HttpsServer>(ioc, ctx->release(), std::make_shared<Router>(store_routes(state)));
    asio::co_spawn(ioc, server->serve({asio::ip::make_address("127.0.0.1"), 0}),
                   [this](std::exception_ptr, Result<>) { served = true; });
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ioc.run(); });
    ASSERT_TRUE(eventually([&] { return server->port() != 0; }));
  }

  void TearDown() override {
    if (server) server->stop(std::chrono::seconds(0));
    eventually([&] { return served.load(); });
    ioc.stop();
    for (auto& t : threads) t.join();
    blocking.join();
    if (pool) pool->close();
  }

  void add_employee(const ShopEmployee& e) {
    exec_ok(db.get(),
            "INSERT INTO employees (id, full_name, pin_hash, role, active, created_at, updated_at) VALUES ('" + e.id +
                "', 'Name of " + e.id + "', '" + pin_hash_of(e.pin) + "', '" + e.role + "', " + (e.active ? "1" : "0") +
                ", '" + kStamp + "', '" + kStamp + "')");
  }

  void add_register(const ShopRegister& r) {
    exec_ok(db.get(),
            "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, active, "
            "is_main, created_at, updated_at) VALUES ('" +
                r.id + "', 'dev-" + r.id + "', 'Register " + r.id + "', " + std::to_string(r.terminal_code) + ", '" +
                credential_hash(r.credential) + "', " + (r.active ? "1" : "0") + ", " + (r.main ? "1" : "0") + ", '" +
                kStamp + "', '" + kStamp + "')");
    exec_ok(db.get(),
            "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, "
            "terminal_id) VALUES ('shift-" +
                r.id + "', 'emp-admin', '" + kStamp + "', 0, 'open', '" + kStamp + "', '" + kStamp + "', '" + r.id +
                "')");
  }

  // What the registers trust: a copy, so tests may take the store's file away.
  std::filesystem::path ca_file() const { return dir / "client-ca.pem"; }
  std::unique_ptr<StoreClient> client(StoreClient::Protocol p = StoreClient::Protocol::h2) const {
    return std::make_unique<StoreClient>(ca_file(), server->port(), p);
  }

  // Signs the employee in at the register and returns the session token.
  std::string login(StoreClient& c, const ShopRegister& r, const std::string& pin) {
    auto reply = c.post("/v1/login", {bearer(r)}, json{{"pin", pin}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    auto body = json::parse(reply.body, nullptr, false);
    if (!body.is_object() || !body.contains("session_token")) {
      ADD_FAILURE() << "no session: " << reply.body;
      return "";
    }
    return body["session_token"];
  }

  std::vector<std::string> cashier(const ShopRegister& r, const std::string& token) const {
    return {bearer(r), session_header(token)};
  }
};

// The reply body as JSON (discarded when it is none).
inline json body_of(const StoreReply& r) { return json::parse(r.body, nullptr, false); }
inline std::string error_of(const StoreReply& r) {
  json b = body_of(r);
  return b.is_object() && b.contains("error") && b["error"].is_string() ? b["error"].get<std::string>() : r.body;
}

}  // namespace vpos::testing
