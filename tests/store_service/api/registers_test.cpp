// What a register reads before anyone signs in, its start-up call, the
// store's onboarding, and enrolment of new registers.
#include <gtest/gtest.h>

#include "store_service/api/api_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

struct Registers : StoreApi {
  std::unique_ptr<StoreClient> c;
  void SetUp() override {
    StoreApi::SetUp();
    c = client();
  }
  void TearDown() override {
    c.reset();
    StoreApi::TearDown();
  }
  StoreReply enroll(const std::vector<std::string>& who, json body) {
    return c->post("/v1/registers", who, body.dump());
  }
};

TEST_F(Registers, ReadsNeedOnlyTheRegisterCredential) {
  exec_ok(db.get(),
          "DELETE FROM settings WHERE key IN ('store_name','store_address','tax_id','receipt_footer',"
          "'receipt_logo','allow_negative_stock')");
  EXPECT_EQ(c->get("/v1/settings", {bearer(kRegA)}).body, "{}");
  set_setting(db.get(), "store_name", "Corner shop");
  set_setting(db.get(), "receipt_footer", "Thanks");
  set_setting(db.get(), "admin_email", "not-for-registers@example.com");
  EXPECT_EQ(c->get("/v1/settings", {bearer(kRegA)}).body, R"({"receipt_footer":"Thanks","store_name":"Corner shop"})");

  json permissions = body_of(c->get("/v1/permissions", {bearer(kRegA)}));
  ASSERT_TRUE(permissions.is_array());
  EXPECT_EQ(permissions.size(), size_t(count(db.get(), "SELECT COUNT(*) FROM permissions")));
  EXPECT_EQ(permissions[0].size(), 2u);

  add_product(db.get(), "p-live", 5000);
  add_product(db.get(), "p-off", 5000, nullptr, 0, false);
  exec_ok(db.get(),
          "INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at) VALUES "
          "('b1', 'p-off', '111', '" +
              std::string(kStamp) + "', '" + kStamp +
              "'), "
              "('b2', 'p-live', '222', '" +
              kStamp + "', '" + kStamp + "')");
  exec_ok(db.get(), "UPDATE product_barcodes SET deleted_at = '" + std::string(kStamp) + "' WHERE id = 'b2'");
  json catalog = body_of(c->get("/v1/catalog", {bearer(kRegA)}));
  ASSERT_EQ(catalog["products"].size(), 1u);
  EXPECT_EQ(catalog["products"][0]["id"], "p-live");
  EXPECT_EQ(catalog["products"][0]["selling_price"], 500);
  EXPECT_EQ(catalog["products"][0].size(), 12u);
  EXPECT_EQ(catalog["aliases"], json::parse(R"([{"barcode":"111","product_id":"p-off"}])"));
}

TEST_F(Registers, StartUpDropsOnlyTheCallersCartDrafts) {
  auto draft = [&](const std::string& shift, const std::string& employee) {
    exec_ok(db.get(), "INSERT INTO active_cart_drafts (shift_id, employee_id, cart_json, updated_at) VALUES ('" +
                          shift + "', '" + employee + "', '{}', '" + kStamp + "')");
  };
  draft("shift-reg-a", kAdmin.id);
  draft("shift-reg-a", kCashier.id);
  draft("shift-reg-b", kAdmin.id);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c->post("/v1/startup", {bearer(kRegA)}, "").body, R"({"ok":true})");
  EXPECT_EQ(text(db.get(), "SELECT group_concat(shift_id) FROM active_cart_drafts"), "shift-reg-b");
}

TEST_F(Registers, OnboardingMakesTheFirstAdministratorOnce) {
  exec_ok(db.get(), "DELETE FROM shifts; DELETE FROM employees");
  EXPECT_EQ(c->get("/v1/onboarding", {bearer(kRegA)}).body, R"({"required":true})");
  auto onboard = [&](json body) { return c->post("/v1/onboarding", {bearer(kRegA)}, body.dump()); };
  json good = {
      {"storeName", "  Corner shop "}, {"adminName", "Huda"}, {"adminEmail", " huda@example.com "}, {"pin", "١٢٣٤"}};
  struct Refused {
    json change;
    std::string text;
  } refusals[] = {
      {{{"storeName", "   "}}, "Store and administrator names are required"},
      {{{"adminName", ""}}, "Store and administrator names are required"},
      {{{"storeName", std::string(200, 'x') + " "}}, "Store and administrator names are required"},
      {{{"pin", "123"}}, "PIN must be 4-8 digits"},
  };
  for (const Refused& r : refusals) {
    json body = good;
    body.update(r.change);
    auto reply = onboard(body);
    EXPECT_EQ(reply.status, 400) << r.change;
    EXPECT_EQ(error_of(reply), r.text);
  }
  json longest = good;
  longest["storeName"] = std::string(200, 'x');
  longest["adminName"] = std::string(200, 'y');
  EXPECT_EQ(c->post("/v1/onboarding", {bearer(kRegOff)}, good.dump()).status, 403);

  auto made = onboard(good);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string admin_id = body_of(made)["adminId"];
  EXPECT_EQ(text(db.get(), "SELECT role || '|' || full_name FROM employees WHERE id = '" + admin_id + "'"),
            "admin|Huda");
  // The machine identifier never lands in the database.
  EXPECT_EQ(text(db.get(), "SELECT COALESCE((SELECT value FROM settings WHERE key = 'machine_uid_cached'), '')"), "");
  EXPECT_EQ(c->get("/v1/onboarding", {bearer(kRegA)}).body, R"({"required":false})");
  EXPECT_EQ(onboard(longest).status, 403);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM employees"), 1);
  EXPECT_EQ(body_of(c->get("/v1/settings", {bearer(kRegA)}))["store_name"], "Corner shop");
  std::string token = login(*c, kRegA, "1234");
  EXPECT_EQ(body_of(c->get("/v1/identity", cashier(kRegA, token)))["id"], admin_id);
}

TEST_F(Registers, AnAdministratorEnrolsARegisterWithTheNextFreeTerminalCode) {
  std::string admin = login(*c, kRegA, kAdmin.pin);
  // Receipt prefixes up to 7 already in sales; codes 1 to 4 taken.
  exec_ok(db.get(),
          "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, discount_total, tax_total, "
          "total, created_at, updated_at) VALUES ('s-old', 7000123, 'shift-reg-a', 'emp-admin', 0, 0, 0, 0, '" +
              std::string(kStamp) + "', '" + kStamp + "')");
  auto reply = enroll(cashier(kRegA, admin), {{"name", "  Till 2 "}, {"endpoint", "192.168.1.20:43200"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto record = register_connection_from_json(body_of(reply));
  ASSERT_TRUE(record) << reply.body;
  EXPECT_EQ(record->store_id, "store-1");
  EXPECT_EQ(record->endpoint, "192.168.1.20:43200");
  EXPECT_EQ(record->certificate_pem, identity.certificate_pem);
  EXPECT_EQ(record->credential.size(), 64u);
  EXPECT_EQ(text(db.get(),
                 "SELECT name || '|' || terminal_code || '|' || credential_hash FROM store_registers "
                 "WHERE id = '" +
                     record->register_id + "'"),
            "Till 2|8|" + credential_hash(record->credential));
  // The new credential is a register credential at once.
  EXPECT_EQ(c->get("/v1/settings", {"authorization: Bearer " + record->credential}).status, 200);

  json listed = body_of(c->get("/v1/registers", cashier(kRegA, admin)));
  ASSERT_EQ(listed.size(), 4u);  // the inactive one is left out
  EXPECT_EQ(listed[0]["id"], kMainRegister.id);
  EXPECT_EQ(listed[3]["terminal_code"], 8);

  // A device id is kept unique; without one each enrolment gets its own.
  const std::string device = "0190aaaa-0000-7000-8000-00000000abcd";
  EXPECT_EQ(
      enroll(cashier(kRegA, admin), {{"name", "T3"}, {"endpoint", "[fe80::1]:43200"}, {"deviceId", device}}).status,
      200);
  auto again = enroll(cashier(kRegA, admin), {{"name", "T4"}, {"endpoint", "10.0.0.1:1"}, {"deviceId", device}});
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(enroll(cashier(kRegA, admin), {{"name", "T5"}, {"endpoint", "10.0.0.1:1"}, {"deviceId", nullptr}}).status,
            200);
}

TEST_F(Registers, EnrolmentRefusals) {
  std::string admin = login(*c, kRegA, kAdmin.pin);
  std::string manager = login(*c, kRegB, kManager.pin);
  const int64_t before = count(db.get(), "SELECT COUNT(*) FROM store_registers");
  struct Case {
    json body;
    long status;
  } cases[] = {
      {{{"name", std::string(100, 'n')}, {"endpoint", "192.168.1.20:43200"}}, 200},
      {{{"name", std::string(101, 'n')}, {"endpoint", "192.168.1.20:43200"}}, 400},
      {{{"name", "   "}, {"endpoint", "192.168.1.20:43200"}}, 400},
      {{{"name", "T"}, {"endpoint", "192.168.1.20"}}, 400},
      {{{"name", "T"}, {"endpoint", "till.local:43200"}}, 400},
      {{{"name", "T"}, {"endpoint", "192.168.1.20:1"}, {"deviceId", "not-a-uuid"}}, 400},
  };
  int made = 0;
  for (const Case& k : cases) {
    auto reply = enroll(cashier(kRegA, admin), k.body);
    EXPECT_EQ(reply.status, k.status) << k.body;
    if (k.status == 400) {
      EXPECT_EQ(error_of(reply), "Register name and store IP:port are required");
    }
    made += reply.status == 200;
  }
  // A manager's valid session is not enough.
  EXPECT_EQ(enroll(cashier(kRegB, manager), {{"name", "T"}, {"endpoint", "10.0.0.1:1"}}).status, 403);
  EXPECT_EQ(c->get("/v1/registers", cashier(kRegB, manager)).status, 403);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM store_registers"), before + made);

  // Terminal codes run out at 9999.
  exec_ok(db.get(), "UPDATE store_registers SET terminal_code = 9999 WHERE id = 'reg-off'");
  EXPECT_EQ(enroll(cashier(kRegA, admin), {{"name", "T"}, {"endpoint", "10.0.0.1:1"}}).status, 503);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM store_registers"), before + made);
}

}  // namespace
