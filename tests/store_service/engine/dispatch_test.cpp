// The store bundle's own checks of a command (its dispatch and the register
// module), and the sale host function's catalogue re-check, each through
// the executor on a real store database.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

struct Dispatch : StoreFixture {
  StoreCaller admin_a, cashier_b;

  void SetUp() override {
    StoreFixture::SetUp();
    admin_a = sign_in(kRegisterA);
    cashier_b = sign_in(kRegisterB, "cashier-1");
    add_product(raw(), "p1", 5000);
  }

  json cart(const Register& r, std::vector<SaleLineInput> lines, const std::string& employee = "emp-1",
            std::optional<std::string> sale_id = std::nullopt) {
    int64_t total = 0;
    for (const auto& l : lines) total += l.line_total + l.tax_amount;
    auto in = make_cart(std::move(lines), {pay("cash", total)});
    in.shift_id = r.shift_id;
    in.employee_id = employee;
    if (sale_id) in.sale_id = *sale_id;
    return sale_json(in);
  }

  // "" for success, else the refusal with the engine's framing taken off.
  static std::string refusal(const StoreCommandResult& r) {
    if (r) return "";
    std::string m = r.error().message;
    const std::string host = "Error converting from js 'store command' into type 'result': ";
    if (m.starts_with("Error: ")) m = m.substr(7);
    if (m.starts_with(host)) m = m.substr(host.size());
    return m.substr(0, m.find('\n'));
  }
};

TEST_F(Dispatch, RefusesWhatBelongsToAnotherCashierShiftOrRegister) {
  // A register without an open shift.
  exec_ok(raw(),
          "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, created_at, "
          "updated_at) VALUES ('reg-c', 'dev-c', 'C', 5, 'h', '" +
              std::string(kStamp) + "', '" + kStamp + "')");
  auto admin_c = sign_in(Register{"reg-c", 5, ""});
  auto sold = execute(admin_a, "sales.commitSale", {cart(kRegisterA, {make_line(1000, 500, 0, 0, "p1")})});
  ASSERT_TRUE(sold) << sold.error().message;
  const std::string sale_of_a = (*sold)["saleId"];

  struct Case {
    const char* name;
    StoreCaller* caller;
    std::string command;
    json args;
    std::string refusal;  // "" when the command runs
  };
  Case cases[] = {
      {"a private setting", &cashier_b, "settings.getSetting", {"admin_email"}, "Setting is private"},
      {"the data-protection copy", &admin_a, "settings.getSetting", {"machine_uid_cached"}, "Setting is private"},
      {"a public setting", &cashier_b, "settings.getSetting", {"receipt_footer"}, ""},
      {"own access", &cashier_b, "employeeAccess.getEmployeeAccess", {"cashier-1"}, ""},
      {"another's access",
       &cashier_b,
       "employeeAccess.getEmployeeAccess",
       {"emp-1"},
       "Employee access belongs to another cashier"},
      {"another's access, as a manager of employees", &admin_a, "employeeAccess.getEmployeeAccess", {"cashier-1"}, ""},
      {"own draft", &admin_a, "activeCart.loadActiveCartDraft", {"shift-a", "emp-1"}, ""},
      {"another shift's draft",
       &admin_a,
       "activeCart.loadActiveCartDraft",
       {"shift-b", "emp-1"},
       "Draft belongs to another cashier or shift"},
      {"another cashier's draft",
       &cashier_b,
       "activeCart.deleteActiveCartDraft",
       {"shift-b", "emp-1"},
       "Draft belongs to another cashier or shift"},
      {"a draft without an open shift",
       &admin_c,
       "activeCart.saveActiveCartDraft",
       {nullptr, "emp-1"},
       "Draft belongs to another cashier or shift"},
      {"own shift's cash", &cashier_b, "shifts.computeExpectedCash", {"shift-b"}, ""},
      {"another shift's cash",
       &cashier_b,
       "shifts.computeExpectedCash",
       {"shift-a"},
       "Shift report permission required"},
      {"another shift's X report", &cashier_b, "shifts.buildXReport", {"shift-a"}, "Shift report permission required"},
      {"another shift's sales",
       &cashier_b,
       "sales.listRecentSalesForShift",
       {"shift-a"},
       "Shift report permission required"},
      {"another shift's report, with view_reports", &admin_a, "shifts.getShiftCashBreakdown", {"shift-b"}, ""},
      {"own receipt job", &admin_a, "receiptPrintJobs.getReceiptJobStatus", {sale_of_a}, ""},
      {"another register's receipt job",
       &cashier_b,
       "receiptPrintJobs.claimReceiptJob",
       {sale_of_a},
       "Receipt job belongs to another register"},
      {"the register's own job list", &cashier_b, "receiptPrintJobs.listPendingReceiptJobIds", json::array(), ""},
      {"a reorder date that is no date", &admin_a, "reorder.listReorderSuggestions", {"soon"}, "Invalid reorder date"},
      {"a reorder date that is no text",
       &admin_a,
       "reorder.listReorderSuggestions",
       {20260101},
       "Invalid reorder date"},
      {"two reorder dates",
       &admin_a,
       "reorder.listReorderSuggestions",
       {"2026-01-01", "2026-01-02"},
       "Invalid reorder date"},
  };
  for (Case& c : cases) EXPECT_EQ(refusal(execute(*c.caller, c.command, c.args)), c.refusal) << c.name;
}

TEST_F(Dispatch, TheRegisterModuleChecksItsOwnArguments) {
  const std::string long_action(201, 'a');
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::string refusal;
  };
  const Case cases[] = {
      {"an audit entry", "store.recordAudit", {"checkout.reprint", "receipt 3000001"}, ""},
      {"an audit entry of 200 characters", "store.recordAudit", {std::string(200, 'a')}, ""},
      {"an action of 201 characters", "store.recordAudit", {long_action}, "Invalid audit entry"},
      {"details of 10,001 characters", "store.recordAudit", {"x", std::string(10001, 'd')}, "Invalid audit entry"},
      {"an action that is no text", "store.recordAudit", {7}, "Invalid audit entry"},
      {"another employee's audit",
       "store.recordAudit",
       {"x", nullptr, "cashier-1"},
       "Audit identity must match the cashier"},
      {"own audit by id", "store.recordAudit", {"x", nullptr, "emp-1"}, ""},
      {"a printer flag that is no boolean", "store.setPrinterEnabled", {1}, "Printer settings permission required"},
      {"printer preferences that are no booleans",
       "store.setPrinterPreferences",
       {true, "yes"},
       "Printer settings permission required"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(execute(admin_a, c.command, c.args)), c.refusal) << c.name;
  EXPECT_EQ(text(raw(),
                 "SELECT group_concat(employee_id || ':' || action || ':' || COALESCE(details, '-'), ',') FROM "
                 "(SELECT * FROM audit_log ORDER BY id)"),
            "emp-1:checkout.reprint:receipt 3000001,emp-1:" + std::string(200, 'a') + ":-,emp-1:x:-");
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM audit_log WHERE created_at LIKE '____-__-__T__:__:__.___Z'"), 3);
}

TEST_F(Dispatch, WithoutSellingBelowZeroASaleMustFitTheStock) {
  set_setting(raw(), "allow_negative_stock", "0");
  const std::string refused = "Stock changed; refresh the cart";
  EXPECT_EQ(refusal(execute(admin_a, "sales.commitSale", {cart(kRegisterA, {make_line(6000, 500, 0, 0, "p1")})})),
            refused);
  // The other lines of the cart count: two lines of 3 over a stock of 5.
  EXPECT_EQ(refusal(execute(admin_a, "sales.commitSale",
                            {cart(kRegisterA, {make_line(3000, 500, 0, 0, "p1"), make_line(3000, 500, 0, 0, "p1")})})),
            refused);
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM sales"), 0);
  const std::string sale_id = new_record_id();
  auto fits =
      execute(admin_a, "sales.commitSale", {cart(kRegisterA, {make_line(5000, 500, 0, 0, "p1")}, "emp-1", sale_id)});
  ASSERT_TRUE(fits) << fits.error().message;
  // The same sale sent again (another operation id) is answered, not checked.
  auto replay =
      execute(admin_a, "sales.commitSale", {cart(kRegisterA, {make_line(5000, 500, 0, 0, "p1")}, "emp-1", sale_id)});
  EXPECT_EQ(outcome(replay), fits->dump());
  // A returned line is never checked; only sold lines are.
  set_setting(raw(), "allow_negative_stock", "1");
  EXPECT_EQ(refusal(execute(admin_a, "sales.commitSale", {cart(kRegisterA, {make_line(9000, 500, 0, 0, "p1")})})), "");
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM sales"), 2);
}

TEST_F(Dispatch, TheStoreRechecksEverySoldLineAgainstItsCatalogue) {
  add_product(raw(), "p2", 5000);
  add_product(raw(), "off", 5000, nullptr, 0, false);
  add_product(raw(), "gone", 5000);
  exec_ok(raw(), "UPDATE products SET deleted_at = '2026-01-02T00:00:00.000Z' WHERE id = 'gone'");
  exec_ok(raw(), "UPDATE products SET tax_rate_bp = 1400 WHERE id = 'p2'");
  // p1 sells at 500, costs 250, no tax; p2 the same with 14% tax.
  auto line = [](int64_t qty, int64_t price, int64_t tax, std::optional<std::string> product, int64_t cost = 250,
                 bool override_price = false) {
    auto l = make_line(qty, price, 0, tax, std::move(product));
    l.unit_cost = cost;
    l.price_override = override_price;
    return l;
  };
  struct Case {
    const char* name;
    std::vector<SaleLineInput> lines;
    bool cashier;
    std::string refusal;
  };
  const Case cases[] = {
      {"yesterday's price", {line(1000, 450, 0, "p1")}, false, "Product price changed; refresh the cart"},
      {"an old cost", {line(1000, 500, 0, "p1", 200)}, false, "Product cost changed; refresh the cart"},
      {"an old tax rate", {line(1000, 500, 0, "p2")}, false, "Product tax changed; refresh the cart"},
      {"cost before tax before price",
       {line(1000, 450, 0, "p2", 200)},
       false,
       "Product cost changed; refresh the cart"},
      {"tax before price", {line(1000, 450, 0, "p2")}, false, "Product tax changed; refresh the cart"},
      {"an override keeps the cost check",
       {line(1000, 450, 0, "p1", 200, true)},
       false,
       "Product cost changed; refresh the cart"},
      {"an override without the permission",
       {line(1000, 450, 0, "p1", 250, true)},
       true,
       "Price override permission required"},
      {"an override at the catalogue price, without the permission",
       {line(1000, 500, 0, "p1", 250, true)},
       true,
       "Price override permission required"},
      {"an inactive product", {line(1000, 500, 0, "off")}, false, "Product is unavailable; refresh the cart"},
      {"a deleted product", {line(1000, 500, 0, "gone")}, false, "Product is unavailable; refresh the cart"},
      {"a line without a product",
       {line(1000, 500, 0, std::nullopt)},
       false,
       "Product is unavailable; refresh the cart"},
      {"a line of quantity 0", {line(0, 450, 0, "p1")}, false, "Product price changed; refresh the cart"},
      {"the second line",
       {line(1000, 500, 0, "p1"), line(1000, 499, 0, "p1")},
       false,
       "Product price changed; refresh the cart"},
      {"an override with the permission", {line(1000, 450, 0, "p1", 250, true)}, false, ""},
      {"a returned line at an old price, beside a sold one",
       {line(2000, 500, 0, "p1"), line(-1000, 480, 0, "p1", 240)},
       false,
       ""},
  };
  for (const Case& c : cases) {
    auto r = c.cashier ? execute(cashier_b, "sales.commitSale", {cart(kRegisterB, c.lines, "cashier-1")})
                       : execute(admin_a, "sales.commitSale", {cart(kRegisterA, c.lines)});
    EXPECT_EQ(refusal(r), c.refusal) << c.name;
  }
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM sales"), 2);

  // A recorded sale is answered by the writer, whatever the catalogue says now.
  const std::string sale_id = new_record_id();
  auto first = execute(admin_a, "sales.commitSale", {cart(kRegisterA, {line(1000, 500, 0, "p1")}, "emp-1", sale_id)});
  ASSERT_TRUE(first) << first.error().message;
  exec_ok(raw(), "UPDATE products SET selling_price = 650, active = 0 WHERE id = 'p1'");
  auto again = execute(admin_a, "sales.commitSale", {cart(kRegisterA, {line(1000, 500, 0, "p1")}, "emp-1", sale_id)});
  EXPECT_EQ(outcome(again), first->dump());
}

TEST_F(Dispatch, TheBundleWritesMapsAndNothingAsTheRegisterReadsThem) {
  // The real bundle with its dispatch replaced, so its own serialize answers.
  auto tx = StoreTransaction::begin(connection);
  ASSERT_TRUE(tx);
  auto shared = share_transaction(std::move(*tx));
  std::string bundle = std::string(store_domain_bundle()) +
                       "\nVorthaneStoreDomain = { ...VorthaneStoreDomain, dispatch: async (name) => name === 'map' ? "
                       "new Map([['a', 1], ['b', new Map([[2, null]])]]) : undefined };";
  json context = {{"employee", nullptr}, {"shiftId", nullptr}, {"permissions", json::array()}};
  auto run = [&](const char* name) {
    auto r = run_domain_runtime(context, DomainHost{shared, {}}, CommandRequest{new_record_id(), name, json::array()},
                                {}, bundle);
    return r ? *r : "!" + r.error().message;
  };
  EXPECT_EQ(run("map"), R"({"$map":[["a",1],["b",{"$map":[[2,null]]}]]})");
  EXPECT_EQ(run("nothing"), "null");
}

}  // namespace

namespace {

// The store's first run: the onboarding route runs "$bootstrap" with no
// cashier at all, on a store without employees.
TEST(Bootstrap, TheFirstRunMakesTheAdministratorOnceAndOnlyOnce) {
  TempDir dir;
  SqliteDb db = open_test_db(dir / "pos.db");
  ASSERT_TRUE(run_migrations(db.get()));
  StatementCache connection(db.get());
  json setup = {{"storeName", "Corner shop"},
                {"adminName", "  Huda  "},
                {"adminEmail", "huda@example.com"},
                {"pinHash", "$argon2id$stored"},
                {"machineUid", ""}};
  json context = {{"employee", nullptr}, {"shiftId", nullptr}, {"permissions", json::array()}};
  auto run = [&]() -> Result<std::string> {
    VPOS_TRY_ASSIGN(auto tx, StoreTransaction::begin(connection));
    auto shared = share_transaction(std::move(tx));
    auto r = run_domain_runtime(context, DomainHost{shared, {}},
                                CommandRequest{new_record_id(), "$bootstrap", json::array({setup})});
    auto back = reclaim_transaction(std::move(shared));
    EXPECT_TRUE(back);
    if (r) {
      EXPECT_TRUE(back->commit());
    }
    return r;
  };
  auto first = run();
  ASSERT_TRUE(first) << first.error().message;
  const std::string id = json::parse(*first);
  connection.reset_all();
  EXPECT_EQ(
      text(db.get(),
           "SELECT id || '|' || full_name || '|' || role || '|' || pin_hash || '|' || system_access FROM employees"),
      id + "|Huda|admin|$argon2id$stored|1");
  EXPECT_EQ(text(db.get(),
                 "SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM settings WHERE key IN "
                 "('store_name', 'admin_email', 'machine_uid_cached') ORDER BY key)"),
            "admin_email=huda@example.com,machine_uid_cached=,store_name=Corner shop");
  auto second = run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Error: Initial setup has already been completed");
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM employees"), 1);
  connection.reset_all();
}

}  // namespace
