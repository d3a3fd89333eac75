// Cashier sign-in at the store through the real routes: sessions per
// register, the shared PIN lockout, employees who share a PIN, a logout that
// overtakes a login, and the 24-hour lifetime on the injected clock.
#include <gtest/gtest.h>

#include <future>

#include "store_service/api/api_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;
using namespace std::chrono_literals;

namespace {

using Sessions = StoreApi;

TEST_F(Sessions, LoginRepliesTheEmployeeWithoutItsHashAndTheSessionServesOnlyItsRegister) {
  auto c = client();
  auto reply = c->post("/v1/login", {bearer(kRegA)}, R"({"pin":"٣٣٣٣"})");  // Arabic-Indic digits
  ASSERT_EQ(reply.status, 200) << reply.body;
  json employee = body_of(reply);
  std::vector<std::string> keys;
  for (auto& [k, v] : employee.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_policy", "active", "created_at", "deleted_at", "denied_permissions",
                                            "full_name", "id", "is_synced", "role", "session_token", "system_access",
                                            "updated_at"}));
  EXPECT_EQ(employee["id"], kCashier.id);
  EXPECT_EQ(employee["active"], 1);
  const std::string token = employee["session_token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(c->get("/v1/identity", cashier(kRegA, token)).body, R"({"id":"emp-cashier"})");
  // Another register's credential with this token: refused, and the session stays.
  EXPECT_EQ(c->get("/v1/identity", cashier(kRegB, token)).status, 403);
  EXPECT_EQ(c->get("/v1/identity", cashier(kRegA, token)).status, 200);
  EXPECT_EQ(c->get("/v1/identity", {bearer(kRegA)}).status, 403);
  EXPECT_EQ(c->get("/v1/identity", cashier(kRegA, std::string(64, 'f'))).status, 403);

  // A wrong PIN is 200 null, and signs the register's cashier out all the same.
  auto wrong = c->post("/v1/login", {bearer(kRegA)}, R"({"pin":"9999"})");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, "null");
  EXPECT_EQ(c->get("/v1/identity", cashier(kRegA, token)).status, 403);
  // Malformed PINs and an inactive employee's PIN never sign anyone in.
  EXPECT_EQ(c->post("/v1/login", {bearer(kRegA)}, R"({"pin":"12a4"})").status, 403);
  EXPECT_EQ(c->post("/v1/login", {bearer(kRegA)}, R"({"pin":"4444"})").body, "null");
}

TEST_F(Sessions, LogoutEndsOnlyItsRegistersSession) {
  auto c = client();
  std::string a = login(*c, kRegA, kCashier.pin);
  std::string b = login(*c, kRegB, kManager.pin);
  EXPECT_EQ(c->post("/v1/logout", {bearer(kRegA)}, "").body, "null");
  EXPECT_EQ(c->get("/v1/identity", cashier(kRegA, a)).status, 403);
  EXPECT_EQ(c->get("/v1/identity", cashier(kRegB, b)).status, 200);
  // A register without a session gets the same reply.
  EXPECT_EQ(c->post("/v1/logout", {bearer(kRegA)}, "").body, "null");
  EXPECT_EQ(c->post("/v1/logout", {}, "").status, 403);
}

TEST_F(Sessions, ASessionLastsTwentyFourHours) {
  auto c = client();
  std::string token = login(*c, kRegA, kAdmin.pin);
  advance(86399s);
  EXPECT_EQ(c->get("/v1/identity", cashier(kRegA, token)).status, 200);
  advance(1s);
  for (const char* path : {"/v1/identity", "/v1/registers", "/v1/pairing/requests"})
    EXPECT_EQ(c->get(path, cashier(kRegA, token)).status, 403) << path;
}

TEST_F(Sessions, FiveWrongPinsAtAnyRegistersLockEveryRegisterForFiveMinutes) {
  auto c = client();
  const ShopRegister* at[] = {&kRegA, &kRegB, &kRegA, &kMainRegister, &kRegB};
  for (const ShopRegister* r : at) EXPECT_EQ(c->post("/v1/login", {bearer(*r)}, R"({"pin":"9999"})").body, "null");
  for (const ShopRegister* r : {&kRegA, &kRegB, &kMainRegister}) {
    auto locked = c->post("/v1/login", {bearer(*r)}, R"({"pin":"1111"})");
    EXPECT_EQ(locked.status, 403) << r->id;
    EXPECT_EQ(error_of(locked), "Store authorization required");
  }
  advance(299s);
  EXPECT_EQ(c->post("/v1/login", {bearer(kRegA)}, R"({"pin":"1111"})").status, 403);
  advance(1s);
  login(*c, kRegA, kAdmin.pin);
  // The count started again: four more failures do not lock.
  for (int i = 0; i < 4; ++i) c->post("/v1/login", {bearer(kRegB)}, R"({"pin":"9999"})");
  login(*c, kRegB, kManager.pin);
}

TEST_F(Sessions, TwoEmployeesWithOnePinSignNeitherIn) {
  // A PIN names one person: with two holders the store cannot tell whose
  // sale or void it would book, so it signs nobody in, and says why.
  add_employee({"emp-twin", "cashier", kAdmin.pin});
  auto c = client();
  std::string before = login(*c, kRegA, kCashier.pin);
  ::testing::internal::CaptureStderr();
  auto reply = c->post("/v1/login", {bearer(kRegA)}, R"({"pin":"1111"})");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(error_of(reply), "Duplicate PINs are configured for active employees");
  EXPECT_NE(err.find("Duplicate PINs are configured for active employees"), std::string::npos) << err;
  EXPECT_EQ(c->get("/v1/identity", cashier(kRegA, before)).status, 403);
  // It is no wrong PIN: however often it is tried, nobody else is locked out.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c->post("/v1/login", {bearer(kRegB)}, R"({"pin":"1111"})").status, 400);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(limiter.failures, 0u);
  EXPECT_FALSE(limiter.locked_until.has_value());
  auto none = state->sessions.with_lock([](SessionMaps& m) { return m.sessions.size(); });
  EXPECT_EQ(*none, 0u);
  // The other employees still sign in.
  login(*c, kRegA, kCashier.pin);
}

TEST_F(Sessions, ALogoutDuringTheLoginLeavesNoSession) {
  auto generation = [&] {
    return *state->sessions.with_lock([](SessionMaps& m) {
      auto it = m.generations.find(kRegA.id);
      return it == m.generations.end() ? uint64_t(0) : it->second;
    });
  };
  // The login stops at the PIN limiter, after it has ended the register's
  // old session and before it checks the PIN, while the test holds the
  // limiter's lock.
  std::unique_lock held(limiter.mutex);
  auto login_thread = std::async(std::launch::async, [&] {
    auto c = client();
    return c->post("/v1/login", {bearer(kRegA)}, R"({"pin":"3333"})");
  });
  ASSERT_TRUE(eventually([&] { return generation() == 1; }));
  auto c = client();
  EXPECT_EQ(c->post("/v1/logout", {bearer(kRegA)}, "").body, "null");
  held.unlock();
  auto reply = login_thread.get();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(*state->sessions.with_lock([](SessionMaps& m) { return m.sessions.size(); }), 0u);
}

}  // namespace
