// PIN recovery on a main PC: the desktop's three commands hand their steps to
// the real store API on 127.0.0.1 through the PC's own RegisterClient, and
// the store runs them against its database and a real HTTPS server standing
// in for the maker's recovery service.
#include <gtest/gtest.h>

#include <fstream>

#include "pin_recovery/recovery_commands.hpp"
#include "store_client/register_client_of.hpp"
#include "store_client/register_commands.hpp"
#include "store_client/store_request.hpp"
#include "store_service/api/recovery_service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {

using namespace vpos::testing;

struct MainPcRecovery : StoreApiWithRecoveryService {
  TempDir desktop;  // the main PC's own data directory: its role files, no business database
  DbLock desktop_lock;
  RecoveryAttemptSlot desktop_attempt;
  std::unique_ptr<RegisterClient> main_pc;  // this PC, the shop's main register

  void SetUp() override {
    StoreApiWithRecoveryService::SetUp();
    std::ofstream(desktop / "store-register.enc") << "x";
    std::ofstream(desktop / "store-main.json") << "{}";
    main_pc = client_as(kMainRegister);
  }

  std::unique_ptr<RegisterClient> client_as(const ShopRegister& r) {
    return register_client(RegisterConnection{"store-1", r.id, "dev-" + r.id, r.credential, identity.certificate_pem,
                                              "127.0.0.1:" + std::to_string(server->port())});
  }

  // What the dispatcher hands the commands on this PC. Were a step run here,
  // it would fail on the missing database or reach the maker with this PC's
  // own hardware id.
  DesktopRecovery context(RegisterClient& client) {
    DesktopRecovery c{.db_lock = desktop_lock};
    c.attempt = &desktop_attempt;
    c.business_database_path = []() -> Result<std::filesystem::path> { return fail("No database on this PC"); };
    c.data_dir = desktop.path();
    c.api = maker_api();
    c.machine_id = "desktop-only-machine-identifier";
    c.store_post = [&client](const std::string& path, const json& body) {
      return store_request(client, "POST", path, std::nullopt, body);
    };
    return c;
  }

  static std::string said(const Result<nlohmann::ordered_json>& r) { return r ? r->dump() : r.error().message; }
};

TEST_F(MainPcRecovery, TheOwnerResetsAForgottenPinThroughTheStore) {
  auto ctx = context(*main_pc);
  EXPECT_EQ(said(pos_forgot_pin(" Owner@Shop.Example", ctx)), R"({"expires_in_minutes":15,"reason":null})");
  EXPECT_EQ(said(pos_verify_pin_reset("owner@shop.example", "123456", ctx)), R"({"reset_token":"tok-1"})");
  // The store's refusal reaches the page in the store client's words.
  EXPECT_EQ(said(pos_reset_admin_pin("tok-1", "1234", ctx)), "store_http_502: Choose a stronger PIN");
  EXPECT_EQ(said(pos_reset_admin_pin("tok-1", "902417", ctx)), "null");

  // The steps ran at the store: its hardware id, its attempt, its database.
  auto store_hwid = recovery_hwid(state->machine_id);
  ASSERT_TRUE(store_hwid);
  ASSERT_EQ(maker.requests().size(), 3u);
  for (const auto& r : maker.requests()) EXPECT_EQ(json::parse(r.body).value("hwid", ""), *store_hwid) << r.path;
  EXPECT_FALSE(desktop_attempt.attempt.exists());
  EXPECT_TRUE(verify_pin_hash("902417", *text(db.get(), "SELECT pin_hash FROM employees WHERE id = 'emp-admin'")));

  // The owner signs in at the main PC with the new PIN; the old one is gone.
  auto old_pin = store_register_login(*main_pc, kAdmin.pin);
  ASSERT_TRUE(old_pin) << old_pin.error().message;
  EXPECT_EQ(*old_pin, json(nullptr));
  auto signed_in = store_register_login(*main_pc, "902417");
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(main_pc->cashier_snapshot().employee_id, kAdmin.id);
}

TEST_F(MainPcRecovery, TheStoreDecidesWhoMayRecover) {
  // A PC holding the main PC's files but another register's credential: the
  // store refuses it, and the maker's service is never asked.
  auto other = client_as(kRegA);
  EXPECT_EQ(said(pos_forgot_pin("owner@shop.example", context(*other))),
            "store_http_403: Store authorization required");
  // A main PC whose store is not there.
  RegisterClient unreachable;
  unreachable.connection = main_pc->connection;
  unreachable.connection->endpoint = "127.0.0.1:" + std::to_string(unused_loopback_port());
  unreachable.client = *StoreHttpsClient::build(*unreachable.connection);
  EXPECT_EQ(said(pos_forgot_pin("owner@shop.example", context(unreachable))),
            "Store connection lost; the request may have committed. Reconnect and retry the same request.");
  EXPECT_TRUE(maker.requests().empty());
}

}  // namespace
}  // namespace vpos
