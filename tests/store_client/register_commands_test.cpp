// The register commands against the real store API (boot, login, logout,
// enrolment) and against scripted stand-ins where an order of events must
// be forced (a login overtaken by another, a store of another identity).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "client_fixture.hpp"
#include "common/durable_write.hpp"
#include "store_client/store_request.hpp"
#include "support/https_server.hpp"

namespace vpos {
namespace {
using namespace vpos::testing;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

using RegisterCommands = RegisterAtStore;

TEST_F(RegisterCommands, BootLoginAndLogoutAtTheStore) {
  auto client = direct_client();
  auto boot = store_register_boot(*client);
  ASSERT_TRUE(boot) << boot.error().message;
  EXPECT_TRUE(boot->contains("permissions"));
  EXPECT_TRUE(boot->contains("onboarding"));

  auto login = store_register_login(*client, kCashier.pin);
  ASSERT_TRUE(login) << login.error().message;
  auto record = client->cashier_snapshot();
  EXPECT_EQ(record.session_token, (*login)["session_token"].get<std::string>());
  EXPECT_EQ(record.employee_id, kCashier.id);
  EXPECT_EQ(record.generation, 1u);

  // A PIN that matches nobody: the store's null, and nobody signed in.
  auto wrong = store_register_login(*client, "9999");
  ASSERT_TRUE(wrong) << wrong.error().message;
  EXPECT_EQ(*wrong, json(nullptr));
  EXPECT_EQ(client->cashier_snapshot().session_token, std::nullopt) << "a failed login leaves nobody signed in";

  sign_in(*client, kAdmin);
  auto out = store_register_logout(*client);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, json(nullptr));
  EXPECT_EQ(client->cashier_snapshot().session_token, std::nullopt);
  EXPECT_EQ(require_cashier_session(*client).error().message, "Cashier authentication required");

  // A store of another identity: refused by the boot.
  auto other = register_client(connection_to(kRegA, identity.certificate_pem, server->port(), "store-2"));
  EXPECT_EQ(store_register_boot(*other).error().message, "Store identity or protocol does not match this register");
}

TEST_F(RegisterCommands, LogoutSignsOutLocallyEvenWhenTheStoreIsGone) {
  auto client = client_via(unused_loopback_port());
  {
    std::lock_guard lock(client->cashier_mutex);
    client->cashier.session_token = "t";
    client->cashier.employee_id = kCashier.id;
  }
  auto out = store_register_logout(*client);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kStoreConnectionLost);
  EXPECT_EQ(client->cashier_snapshot().session_token, std::nullopt);
  EXPECT_EQ(client->cashier_snapshot().employee_id, std::nullopt);
}

TEST_F(RegisterCommands, EnrolmentWritesAPrivatePlainConnectionFileOrNothing) {
  TempDir out;
  auto client = direct_client();
  const auto registers = [&] { return count(db.get(), "SELECT COUNT(*) FROM store_registers"); };
  const int64_t before = registers();

  // No cashier: nothing is asked and nothing written.
  EXPECT_EQ(store_register_enroll(*client, "Till 3", "192.168.1.20:43200", (out / "a.json").string(), dir.path())
                .error()
                .message,
            "Cashier authentication required");
  EXPECT_FALSE(fs::exists(out / "a.json"));

  sign_in(*client, kAdmin);
  // An existing destination: refused before the store is asked, so no
  // register is left without its connection.
  std::ofstream(out / "taken.json") << "keep";
  auto taken =
      store_register_enroll(*client, "Till 3", "192.168.1.20:43200", (out / "taken.json").string(), dir.path());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "Create store configuration: File exists");
  EXPECT_EQ(read_text_file(out / "taken.json").value(), "keep");
  EXPECT_EQ(registers(), before);

  // The store refuses: the file made for the reply goes again.
  auto refused = store_register_enroll(*client, "Till 3", "till-3.local:43200", (out / "b.json").string(), dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "store_http_400: Register name and store IP:port are required");
  EXPECT_FALSE(fs::exists(out / "b.json"));

  // The data directory is never a destination.
  auto inside = store_register_enroll(*client, "Till 3", "192.168.1.20:43200", (dir / "c.json").string(), dir.path());
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().message.starts_with("Create store configuration: ")) << inside.error().message;
  EXPECT_EQ(registers(), before);

  auto made =
      store_register_enroll(*client, "Till 3", "192.168.1.20:43200", (out / "till-3.json").string(), dir.path());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, json(nullptr));
  EXPECT_EQ(mode_of(out / "till-3.json"), 0600u);
  auto text = read_text_file(out / "till-3.json");
  ASSERT_TRUE(text);
  ASSERT_EQ(text->front(), '{') << "plain JSON, for the import on the new PC";
  auto connection = decode_register_connection(*text);
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_EQ(*text, encode_register_connection(*connection));
  EXPECT_EQ(connection->endpoint, "192.168.1.20:43200");
  EXPECT_EQ(connection->store_id, "store-1");
  EXPECT_EQ(connection->certificate_pem, identity.certificate_pem);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM store_registers WHERE id = '" + connection->register_id +
                                "' AND credential_hash = '" + credential_hash(connection->credential) + "'"),
            1);
}

TEST_F(RegisterCommands, UnknownActionsAreRefused) {
  auto client = direct_client();
  EXPECT_EQ(store_register_public(*client, "reboot", json::object()).error().message, "Unsupported register action");
  EXPECT_EQ(store_pair_admin(*client, "reboot", json::object()).error().message, "Cashier authentication required");
  sign_in(*client, kAdmin);
  EXPECT_EQ(store_pair_admin(*client, "reboot", json::object()).error().message, "Unsupported device setup action");
  auto devices = store_pair_admin(*client, "devices", json::object());
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_TRUE(devices->is_array());
}

struct StandIn {
  GeneratedCertificate identity = *generate_store_certificate();
  testing::HttpsServer server{testing::HttpsServerOptions{identity.certificate_pem, identity.private_key_pem}};
  std::unique_ptr<RegisterClient> client() {
    return register_client(connection_to(kRegA, identity.certificate_pem, server.port()));
  }
};

TEST(RegisterCommandsOrder, ALoginOvertakenByALaterOneStoresNothing) {
  StandIn store;
  std::promise<void> release;
  auto released = release.get_future().share();
  store.server.on("POST", "/v1/login", [released](const testing::HttpRequest& r) {
    if (r.body == R"({"pin":"1111"})") {
      released.wait();
      return testing::HttpReply::json(200, R"({"id":"emp-slow","session_token":"slow"})");
    }
    return testing::HttpReply::json(200, R"({"id":"emp-fast","session_token":"fast"})");
  });
  auto client = store.client();
  auto slow = std::async(std::launch::async, [&] { return store_register_login(*client, "1111"); });
  ASSERT_TRUE(store.server.wait_for_requests(1, std::chrono::seconds(60)));
  auto fast = store_register_login(*client, "2222");
  ASSERT_TRUE(fast) << fast.error().message;
  release.set_value();
  auto late = slow.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Cashier authentication changed");
  EXPECT_EQ(client->cashier_snapshot().session_token, "fast");
  EXPECT_EQ(client->cashier_snapshot().employee_id, "emp-fast");
}

TEST(RegisterCommandsOrder, ABootStopsAtAStoreOfAnotherProtocol) {
  for (const char* health :
       {R"({"storeId":"store-1","protocolVersion":2})", R"({"storeId":"store-1","protocolVersion":"1"})",
        R"({"storeId":"store-9","protocolVersion":1})", R"({"protocolVersion":1})"}) {
    StandIn store;
    store.server.on("GET", "/health", testing::HttpReply::json(200, health));
    auto r = store_register_boot(*store.client());
    ASSERT_FALSE(r) << health;
    EXPECT_EQ(r.error().message, "Store identity or protocol does not match this register") << health;
    EXPECT_EQ(store.server.requests().size(), 1u) << health;
  }
}

}  // namespace
}  // namespace vpos
