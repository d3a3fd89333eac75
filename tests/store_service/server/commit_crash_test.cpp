// A sale committed at the store, the store stopped right before each of the
// file changes of the commit and of the clean stop after it. After the next
// start, the register's confirmation of the operation finds the sale once
// and recorded, or no sale and a cancellation that a resend cannot pass.
#include <gtest/gtest.h>

#include <thread>

#include "common/log.hpp"
#include "sales/cart_fixture.hpp"
#include "store_fixture.hpp"
#include "store_service/api/api_fixture.hpp"
#include "store_service/engine/store_fixture.hpp"
#include "support/kill_before_change.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

// The store's route table over a started store's pool, behind the real
// HTTPS server on 127.0.0.1 (its own certificate: the identity is not what
// this test is about).
struct ServedStore {
  asio::io_context ioc;
  asio::thread_pool blocking{2};
  PinAttemptLimiter limiter;
  std::shared_ptr<StoreServerState> state = std::make_shared<StoreServerState>();
  GeneratedCertificate identity = *generate_store_certificate();
  TempDir ca;
  std::shared_ptr<vpos::HttpsServer> server;
  std::vector<std::thread> threads;
  std::atomic<bool> served{false};

  ServedStore(std::shared_ptr<ConnectionPool> pool, const fs::path& dir) {
    state->pool = std::move(pool);
    state->store_id = "store-1";
    state->data_dir = dir;
    state->blocking = &blocking;
    state->limiter = &limiter;
    state->machine_id = "test-machine-identifier";
    std::ofstream(ca / "ca.pem") << identity.certificate_pem;
    auto ctx = build_store_tls_context(identity.certificate_pem, identity.private_key_pem);
    EXPECT_TRUE(ctx);
    server = std::make_shared<vpos::HttpsServer>(ioc, ctx->release(), std::make_shared<Router>(store_routes(state)));
    asio::co_spawn(ioc, server->serve({asio::ip::make_address("127.0.0.1"), 0}),
                   [this](std::exception_ptr, Result<>) { served = true; });
    threads.emplace_back([this] { ioc.run(); });
    EXPECT_TRUE(eventually([&] { return server->port() != 0; }));
  }
  // Every thread is joined again, so the next kill loop forks a process
  // with one thread.
  ~ServedStore() {
    server->stop(std::chrono::seconds(0));
    eventually([&] { return served.load(); });
    ioc.stop();
    for (auto& t : threads) t.join();
    blocking.join();
  }
  StoreClient client() { return StoreClient(ca / "ca.pem", server->port()); }
};

// SQLite's own page writes (and those of the encrypted copy's temporary)
// are sampled; every other change is a kill point.
constexpr int kSqliteStride = 8;

const ShopRegister kTill{"reg-till", std::string(64, 'e'), 7};

// A stopped store (pos.db.enc and its identity) whose register kTill has an
// open shift, with the cashier kCashier and product p1 in stock.
void seed_store(const fs::path& dir) {
  auto s = start_store(store_args(dir));
  ASSERT_TRUE(s) << s.error().message;
  {
    auto c = (*s)->opened.pool->acquire();
    sqlite3* db = c->get();
    add_employee(db, kCashier.id, "cashier");
    sql(db,
        "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, created_at, "
        "updated_at) VALUES ('" +
            kTill.id + "', 'dev-till', 'Till', " + std::to_string(kTill.terminal_code) + ", '" +
            credential_hash(kTill.credential) + "', '" + kTs + "', '" + kTs + "')");
    sql(db,
        "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, "
        "terminal_id) VALUES ('shift-till', '" +
            kCashier.id + "', '" + kTs + "', 0, 'open', '" + kTs + "', '" + kTs + "', '" + kTill.id + "')");
    add_product(db, "p1", 1000000);
  }
  stop_store(std::move(*s));
}

CommandRequest sale_request() {
  auto in = make_cart({make_line(1000, 500, 0, 0, "p1")}, {pay("cash", 500)});
  in.shift_id = "shift-till";
  in.employee_id = kCashier.id;
  return CommandRequest{new_record_id(), "sales.commitSale", json::array({sale_json(in)})};
}

json request_json(const CommandRequest& r) {
  return {{"operationId", r.operation_id}, {"command", r.command}, {"args", r.args}};
}

}  // namespace

TEST(StoreCommitCrash, ASaleStoppedBeforeEachChangeIsConfirmedOnceOrCanceled) {
  spdlog::set_level(spdlog::level::warn);
  TempDir base;
  const fs::path seed = base / "store";
  seed_store(seed);
  int n = 1, recorded = 0, canceled = 0;
  for (;; ++n) {
    SCOPED_TRACE("killed before change " + std::to_string(n));
    ScratchDir tmp;
    const fs::path dir = tmp / "store";
    fs::copy(seed, dir, fs::copy_options::recursive);
    const CommandRequest request = sale_request();
    const std::string sale_id = request.args[0]["saleId"];
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);

    // The child starts the store and signs the cashier in untraced; the
    // commit and the stop that follows are what gets killed.
    std::unique_ptr<StartedStore> store;
    SessionTable sessions;
    StoreCaller caller;
    bool killed = killed_before_change(
        [&] {
          auto s = start_store(store_args(dir));
          if (!s) _exit(3);
          store = std::move(*s);
          auto session = sessions.with_lock([&](SessionMaps& maps) {
            revoke_register_sessions(maps, kTill.id, sessions.now());
            CashierSession c{kTill.id, kCashier.id, sessions.now() + kCashierSessionLifetime};
            maps.sessions["till-token"] = c;
            return c;
          });
          caller = StoreCaller{kTill.id, "till-token", *session};
        },
        [&] {
          {
            auto c = store->opened.pool->acquire();
            StatementCache cache(c->get());
            auto r = execute_store_command(cache, sessions, caller, request);
            cache.reset_all();
            if (!r) _exit(4);
          }
          // The commit has returned: from here on the sale must survive.
          if (::write(pipe_fds[1], "c", 1) != 1) _exit(5);
          store->opened.pool->close();
          if (!store_database_at_rest(store->prepared.dir, store->prepared.secret)) _exit(6);
        },
        n, kSqliteStride);
    ::close(pipe_fds[1]);
    char mark = 0;
    const bool committed = ::read(pipe_fds[0], &mark, 1) == 1;
    ::close(pipe_fds[0]);

    auto s = start_store(store_args(dir));
    ASSERT_TRUE(s) << s.error().message;
    {
      auto c = (*s)->opened.pool->acquire();
      const int64_t sales = sql_int(c->get(), "SELECT COUNT(*) FROM sales WHERE id = '" + sale_id + "'");
      c = PooledConnection();
      ASSERT_TRUE(sales == 0 || sales == 1) << sales;
      if (committed) {
        EXPECT_EQ(sales, 1) << "a commit that returned was lost";
      }

      ServedStore served((*s)->opened.pool, dir);
      StoreClient client = served.client();
      // The cashier signs in again after the restart (straight into the
      // store's session table: the PIN check is not under test here).
      ASSERT_TRUE(served.state->sessions.with_lock([&](SessionMaps& maps) {
        revoke_register_sessions(maps, kTill.id, served.state->now());
        maps.sessions["till-token-2"] =
            CashierSession{kTill.id, kCashier.id, served.state->now() + kCashierSessionLifetime};
      }));
      const auto who = std::vector<std::string>{bearer(kTill), session_header("till-token-2")};
      const json body = request_json(request);
      auto confirmed =
          client.post("/v1/confirm", who, json{{"operationId", request.operation_id}, {"request", body}}.dump());
      ASSERT_EQ(confirmed.status, 200) << confirmed.body;
      const json answer = body_of(confirmed);
      ASSERT_EQ(answer["recorded"], sales == 1) << confirmed.body;
      // The resend gets the recorded reply, or the refusal of a canceled id;
      // either way nothing more is sold.
      auto resent = client.post("/v1/commands", who, body.dump());
      c = (*s)->opened.pool->acquire();
      if (sales == 1) {
        ++recorded;
        EXPECT_EQ(answer["result"]["receiptNo"],
                  sql_int(c->get(), "SELECT receipt_no FROM sales WHERE id = '" + sale_id + "'"));
        ASSERT_EQ(resent.status, 200) << resent.body;
        EXPECT_EQ(body_of(resent)["result"], answer["result"]);
      } else {
        ++canceled;
        EXPECT_EQ(sql_text(c->get(), "SELECT status FROM store_operations WHERE id = '" + request.operation_id + "'"),
                  "canceled");
        EXPECT_EQ(resent.status, 400);
        EXPECT_EQ(error_of(resent), "Operation was canceled before commit");
      }
      EXPECT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM sales WHERE id = '" + sale_id + "'"), sales);
    }
    stop_store(std::move(*s));
    if (!killed) break;
  }
  // Kills landed before the commit and after it.
  EXPECT_GT(recorded, 1);
  EXPECT_GT(canceled, 1);
}
