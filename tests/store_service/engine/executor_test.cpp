// The command executor on a real store database with the real store bundle:
// the checks in their order, exactly-once mutations, per-register receipt
// numbering, the four session re-checks and an unknown commit outcome.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "store_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// Calls `on` with the text of every statement the connection starts.
class StatementTrace {
 public:
  // The raw `this` pointer is handed to SQLite as the callback's context, so the object must stay
  // at one address and end before the connection is closed. A connection has a single trace
  // callback: a second trace on the same connection would replace this one.
  StatementTrace(sqlite3* db, std::function<void(std::string_view)> on) : db_(db), on_(std::move(on)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::seen, this);
  }
  // An empty mask with a null callback turns tracing off. Without it the connection would keep
  // calling into a destroyed object on its next statement.
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

 private:
  // For a statement event the last argument is the SQL text as it was prepared, with placeholders
  // instead of bound values, so a listener can match on the wording of a statement but not on its
  // data. The callback runs as the statement starts, before its effects exist.
  static int seen(unsigned, void* self, void*, void* sql) {
    static_cast<StatementTrace*>(self)->on_(static_cast<const char*>(sql));
    return 0;
  }
  sqlite3* db_;
  std::function<void(std::string_view)> on_;
};

// Tests begin with `admin_a` signed in at register A, and use `raw()` to prepare or inspect the
// database without going through the executor.
struct Executor : StoreFixture {
  StoreCaller admin_a;
  std::string seeded_settings;  // the migrations' own terminal settings

  void SetUp() override {
    // The base set-up comes first because signing in and reading settings both need the store it
    // opens.
    StoreFixture::SetUp();
    admin_a = sign_in(kRegisterA);
    // Taken before a test body changes anything, so that a test can later show that a run put the
    // terminal settings back exactly.
    seeded_settings = store_settings();
  }

  int64_t operations() { return count(raw(), "SELECT COUNT(*) FROM store_operations"); }
  int64_t customers() { return count(raw(), "SELECT COUNT(*) FROM customers"); }

  // What the store's own settings hold, absent ones as "-".
  std::string store_settings() {
    // Builds one comparable string in a fixed key order, with a space after each value:
    // "store-main 9 41 " when the three are set, "- - - " when none is. The inner SELECT yields
    // NULL for a missing row and COALESCE turns that into "-", so an absent setting can be told
    // from an empty one.
    std::string out;
    for (const char* key : {"terminal_id", "terminal_code", "receipt_no"})
      out += text(raw(), std::string("SELECT COALESCE((SELECT value FROM settings WHERE key = '") + key + "'), '-')")
                 .value_or("?") +
             " ";
    return out;
  }

  // Builds a sale that is paid exactly: the cash payment is the sum of line totals and taxes, so
  // the payment itself gives the domain no cause to refuse. The shift must be the one of the
  // register that sends the sale, which is why the register is passed in.
  json cart_for(const Register& r, std::vector<SaleLineInput> lines, const std::string& employee = "emp-1") {
    int64_t total = 0;
    for (const auto& l : lines) total += l.line_total + l.tax_amount;
    // The sum has to be complete by now, because the lines are moved into the cart here.
    auto in = make_cart(std::move(lines), {pay("cash", total)});
    in.shift_id = r.shift_id;
    in.employee_id = employee;
    return sale_json(in);
  }
};

// A failure text of the domain starts with "Error: " and the refusal.
::testing::AssertionResult refused_with(const StoreCommandResult& r, const std::string& text) {
  // Success is ruled out first, since an error may be read only from a failed result. The text is
  // then searched for instead of compared whole, which lets the "Error: " prefix and any wording
  // around the refusal pass.
  if (r) return ::testing::AssertionFailure() << "succeeded with " << r->dump();
  if (r.error().message.find(text) == std::string::npos)
    return ::testing::AssertionFailure() << "failed with " << r.error().message;
  return ::testing::AssertionSuccess();
}

// Shows that a malformed request costs no database work: the refusal must come while the count of
// started statements is still zero.
TEST_F(Executor, RequestLimitsAreCheckedBeforeAnyStatement) {
  int statements = 0;
  // Installed after the fixture's set-up, so the statements of the sign-in are not counted.
  StatementTrace trace(raw(), [&](std::string_view) { ++statements; });
  struct Case {
    std::string operation_id;
    std::string command;
    size_t args;
  };
  const std::string id = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
  // Each entry breaks one limit and keeps the rest valid. The ids are, in turn, no UUID at all,
  // empty, one character short, a brace left open, 31 hex digits instead of 32, a URN with one
  // digit too many, and a last character that is not hex. The final two have a good id but a
  // command of 101 bytes, or 13 arguments.
  const Case bad[] = {{"not-a-uuid", "settings.getSetting", 1},
                      {"", "settings.getSetting", 1},
                      {id.substr(1), "settings.getSetting", 1},
                      {"{" + id, "settings.getSetting", 1},
                      {"0190a3b45c6d7e8f9a0b1c2d3e4f5a6", "settings.getSetting", 1},
                      {"urn:uuid:" + id + "0", "settings.getSetting", 1},
                      {"0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6g", "settings.getSetting", 1},
                      {id, std::string(101, 'a'), 1},
                      {id, "settings.getSetting", 13}};
  for (const Case& c : bad) {
    json args = json::array();
    for (size_t i = 0; i < c.args; ++i) args.push_back("store_name");
    // `outcome` flattens a result to one string: a refusal appears as "!" and its message, a
    // success as the JSON text of its value. That is why a missing setting reads "null" further
    // down.
    EXPECT_EQ(outcome(execute(admin_a, c.command, args, c.operation_id)), "!Invalid store command request")
        << c.operation_id << " " << c.command.size() << " " << c.args;
  }
  // Must be checked here, because the accepted requests that follow do run statements under the
  // same trace.
  EXPECT_EQ(statements, 0);

  // Every UUID text form, any version and letter case, passes.
  for (const std::string& form : {id, std::string("0190A3B4-5C6D-7E8F-9A0B-1C2D3E4F5A6B"), "{" + id + "}",
                                  "urn:uuid:" + id, std::string("0190a3b45c6d4e8f9a0b1c2d3e4f5a6b")})
    EXPECT_EQ(outcome(execute(admin_a, "settings.getSetting", {"store_name"}, form)), "null") << form;
  // A command of 100 bytes is still a request (and then simply unknown).
  EXPECT_EQ(outcome(execute(admin_a, std::string(100, 'a'))), "!Unsupported store command");
}

TEST_F(Executor, TheRegisterAndTheCashierMustStillBeActive) {
  // The session from the set-up stays signed in; just the row changes. The refusal therefore shows
  // that the executor looks at the register's current state on a call and does not rely on what
  // held at login.
  exec_ok(raw(), "UPDATE store_registers SET active = 0 WHERE id = 'reg-a'");
  EXPECT_EQ(outcome(execute(admin_a, "settings.getSetting", {"store_name"})), "!Register authorization required");
  // The register is made active again before the employee cases, or they would be refused for the
  // register and prove nothing about the cashier.
  exec_ok(raw(), "UPDATE store_registers SET active = 1 WHERE id = 'reg-a'");

  // Three independent ways to lose access, applied one at a time; a single one is enough for the
  // refusal.
  for (const char* change : {"active = 0", "system_access = 0", "deleted_at = '2026-01-02T00:00:00.000Z'"}) {
    exec_ok(raw(), std::string("UPDATE employees SET ") + change + " WHERE id = 'emp-1'");
    EXPECT_EQ(outcome(execute(admin_a, "settings.getSetting", {"store_name"})), "!Cashier authorization required")
        << change;
    // Resets all three columns whichever one was changed, so the next round again differs in one
    // column alone.
    exec_ok(raw(), "UPDATE employees SET active = 1, system_access = 1, deleted_at = NULL WHERE id = 'emp-1'");
  }
  // Once the row is restored the same session works again without a new login, so the refusals
  // above did not end it.
  EXPECT_EQ(outcome(execute(admin_a, "settings.getSetting", {"store_name"})), "null");
}

TEST_F(Executor, OnlyListedCommandsRunAndOnlyWithTheirPermission) {
  // Command names are matched whole and by exact letter case: neither a prefix such as "settings"
  // nor a longer name built on a listed one is accepted.
  for (const char* name :
       {"$bootstrap", "Settings.getSetting", "settings.getsetting", "settings", "settings.getSetting.x"})
    EXPECT_EQ(outcome(execute(admin_a, name, {"store_name"})), "!Unsupported store command") << name;

  // Signed in at the other register, because a login at register A would replace the session of
  // `admin_a`, which is still needed below.
  auto cashier = sign_in(kRegisterB, "cashier-1");
  // The single argument does not fit all of these commands, which is harmless: the permission is
  // refused before a handler could look at it.
  for (const char* name : {"employees.listEmployees", "store.getMonitoringAuthorization", "store.setPrinterEnabled"})
    EXPECT_EQ(outcome(execute(cashier, name, {true})), "!Store command permission required") << name;
  // A command without a permission is any signed-in employee's.
  EXPECT_EQ(outcome(execute(cashier, "settings.getSetting", {"store_name"})), "null");
  EXPECT_EQ(outcome(execute(admin_a, "store.getMonitoringAuthorization")), "true");
}

TEST_F(Executor, AMutationRunsOnceAndItsIdAnswersWithTheRecordedResult) {
  const std::string id = new_record_id();
  json args = {{{"name", "Nadia"}, {"notes", "regular"}}};
  auto first = execute(admin_a, "customers.createCustomer", args, id);
  ASSERT_TRUE(first) << first.error().message;
  // The same request again, its object members in another order.
  auto again = execute(admin_a, "customers.createCustomer", json::parse(R"([{"notes":"regular","name":"Nadia"}])"), id);
  // The answer must equal the first one in full. A second run would have made a second customer,
  // which the counts below would show.
  EXPECT_EQ(outcome(again), first->dump());
  EXPECT_EQ(customers(), 1);
  EXPECT_EQ(operations(), 1);
  EXPECT_EQ(
      text(raw(), "SELECT register_id || '|' || employee_id || '|' || command || '|' || status FROM store_operations"),
      "reg-a|emp-1|customers.createCustomer|completed");
  // The request is stored as one canonical text that includes the operation id. Its members stand
  // in a fixed order, with "name" before "notes", although the repeated request sent them the
  // other way round.
  EXPECT_EQ(text(raw(), "SELECT request_json FROM store_operations"),
            R"({"operationId":")" + id +
                R"(","command":"customers.createCustomer","args":[{"name":"Nadia","notes":"regular"}]})");
  EXPECT_EQ(text(raw(), "SELECT result_json FROM store_operations"), first->dump());
  // The time is stored with a numeric UTC offset and an optional fraction, as in
  // 2026-01-01T00:00:00.125+00:00. A text ending in "Z" would not match.
  EXPECT_TRUE(std::regex_match(*text(raw(), "SELECT created_at FROM store_operations"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));

  // Any other use of the id is refused.
  auto cashier_b = sign_in(kRegisterB, "cashier-1");
  // The same employee at another register, so that the refusal below can rest on the register
  // alone.
  auto admin_b = sign_in(kRegisterB);
  const std::string different = "!Operation ID was already used for a different request";
  EXPECT_EQ(outcome(execute(admin_a, "customers.createCustomer", {{{"name", "Nadia B"}}}, id)), different);
  // A read is refused as well when its id already belongs to a recorded mutation, even though
  // reads leave no record of their own.
  EXPECT_EQ(outcome(execute(admin_a, "customers.listCustomers", json::array(), id)), different);
  EXPECT_EQ(outcome(execute(admin_b, "customers.createCustomer", args, id)), different);
  // Another employee at the same register.
  auto cashier_a = sign_in(kRegisterA, "cashier-1");
  exec_ok(raw(), "UPDATE employees SET role = 'supervisor' WHERE id = 'cashier-1'");  // may manage customers
  // With the role raised, the employee is what still differs from the recorded request, so the
  // refusal comes from the id and not from a missing permission.
  EXPECT_EQ(outcome(execute(cashier_a, "customers.createCustomer", args, id)), different);
  (void)cashier_b;
  EXPECT_EQ(customers(), 1);
  EXPECT_EQ(operations(), 1);
}

TEST_F(Executor, ACanceledOperationStaysCanceled) {
  const std::string id = new_record_id();
  json args = {{{"name", "Omar"}}};
  // The row inserted below must hold exactly the text the executor derives from this request;
  // otherwise the later call would count as a different request and not as the canceled one.
  CommandRequest request{id, "customers.createCustomer", args};
  exec_ok(raw(),
          "INSERT INTO store_operations (id, register_id, employee_id, command, request_json, result_json, "
          "status, created_at) VALUES ('" +
              id + "', 'reg-a', 'emp-1', 'customers.createCustomer', '" + canonical_command_request(request) +
              "', 'null', 'canceled', '2026-01-01T00:00:00+00:00')");
  // The recorded status decides the answer: a canceled row stops the mutation from running, and
  // its stored 'null' result is not returned.
  EXPECT_EQ(outcome(execute(admin_a, "customers.createCustomer", args, id)), "!Operation was canceled before commit");
  // The request is compared before the status is considered, so other arguments under a canceled
  // id report the reuse and not the cancellation.
  EXPECT_EQ(outcome(execute(admin_a, "customers.createCustomer", {{{"name", "Other"}}}, id)),
            "!Operation ID was already used for a different request");
  EXPECT_EQ(customers(), 0);
}

TEST_F(Executor, ReadsAreNeverRecordedAndRunAgain) {
  const std::string id = new_record_id();
  // The same id is used for both reads. The second one sees the value set in between, which an
  // answer kept from the first would not.
  EXPECT_EQ(outcome(execute(admin_a, "settings.getSetting", {"store_name"}, id)), "null");
  set_setting(raw(), "store_name", "Corner shop");
  EXPECT_EQ(outcome(execute(admin_a, "settings.getSetting", {"store_name"}, id)), "\"Corner shop\"");
  EXPECT_EQ(operations(), 0);
}

TEST_F(Executor, EachRegisterNumbersItsReceiptsFromItsOwnCounter) {
  add_product(raw(), "p1", 1000000);
  // Values that would show if they were used: numbering from the store's own settings would give a
  // receipt starting with 9 or continuing from 41.
  set_setting(raw(), "terminal_id", "store-main");
  set_setting(raw(), "terminal_code", "9");
  set_setting(raw(), "receipt_no", "41");
  auto admin_b = sign_in(kRegisterB);
  exec_ok(raw(), "UPDATE store_registers SET receipt_counter = '17' WHERE id = 'reg-b'");

  // Returns -1 after a failure, which matches no expected number. The error text is read only if
  // the expectation fails, as gtest evaluates the streamed message just then.
  auto receipt = [&](const StoreCaller& caller, const Register& r) -> int64_t {
    auto result = execute(caller, "sales.commitSale", {cart_for(r, {make_line(1000, 500, 0, 0, "p1")})});
    EXPECT_TRUE(result) << result.error().message;
    return result ? result->value("receiptNo", int64_t(0)) : -1;
  };
  // A receipt number is the register's code times 1,000,000 plus its raised counter. Register A
  // has code 3 and goes from 0 to 1, giving 3000001; register B has code 4 and goes from 17 to 18,
  // giving 4000018. The sale at B in between does not disturb A, whose next number is 3000002.
  EXPECT_EQ(receipt(admin_a, kRegisterA), 3000001);
  EXPECT_EQ(receipt(admin_b, kRegisterB), 4000018);
  EXPECT_EQ(receipt(admin_a, kRegisterA), 3000002);
  EXPECT_EQ(text(raw(), "SELECT group_concat(id || ':' || receipt_counter) FROM store_registers ORDER BY id"),
            "reg-a:2,reg-b:18");
  // In the order of receipt numbers both sales of register A come before the one of B, and each
  // sale carries the id of the register that made it, not "store-main".
  EXPECT_EQ(
      text(raw(), "SELECT group_concat(terminal_id, ',') FROM (SELECT terminal_id FROM sales ORDER BY receipt_no)"),
      "reg-a,reg-a,reg-b");
  // The store's own three settings come out of the sales unchanged, including the receipt number
  // 41.
  EXPECT_EQ(store_settings(), "store-main 9 41 ");

  // A store without settings of its own keeps none.
  for (const char* key : {"terminal_id", "terminal_code", "receipt_no"}) set_setting(raw(), key, std::nullopt);
  // Numbering goes on from the register's counter even when the store has no terminal settings,
  // and the run must not leave behind the values it worked with.
  EXPECT_EQ(receipt(admin_a, kRegisterA), 3000003);
  EXPECT_EQ(store_settings(), "- - - ");
}

// The store is the one database of the shop: purchases and purchase returns
// are numbered from its own counters in one sequence, whichever register
// asks, while receipts keep the register's code.
TEST_F(Executor, PurchasesAndReturnsTakeTheStoresOneSequenceWhicheverRegisterAsks) {
  add_product(raw(), "p1", 1000000);
  set_setting(raw(), "terminal_code", "9");
  set_setting(raw(), "purchase_no", "41");
  // Taken after the terminal code is set to 9, so the comparison at the end covers that value too.
  const std::string before = store_settings();
  auto admin_b = sign_in(kRegisterB);
  // A sale at the same store takes the register's code.
  auto sale = execute(admin_b, "sales.commitSale", {cart_for(kRegisterB, {make_line(1000, 500, 0, 0, "p1")})});
  ASSERT_TRUE(sale) << sale.error().message;
  // Register B starts from counter 0 in this test, so its code 4 gives 4000001. The store's code 9
  // plays no part.
  EXPECT_EQ(sale->value("receiptNo", int64_t(0)), 4000001);
  auto supplier = execute(admin_a, "suppliers.createSupplier", {{{"name", "Nile Foods"}, {"paymentTermsDays", 30}}});
  ASSERT_TRUE(supplier) << supplier.error().message;

  // On failure an empty object is returned, so a number read from it falls back to 0 and cannot
  // match an expected one.
  auto receive = [&](const StoreCaller& caller, const Register& r) -> json {
    json input = {{"employeeId", "emp-1"},
                  {"shiftId", r.shift_id},
                  {"supplierId", *supplier},
                  {"lines", {{{"productId", "p1"}, {"qtyMilli", 10000}, {"unitCost", 2550}}}}};
    auto result = execute(caller, "purchases.receivePurchase", {input});
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : json::object();
  };
  const json first = receive(admin_a, kRegisterA);
  // The stored value is the last number given out: 41 leads to 42, and the next two purchases get
  // 43 and 44 although they come from different registers.
  EXPECT_EQ(first.value("purchaseNo", int64_t(0)), 42);
  EXPECT_EQ(receive(admin_b, kRegisterB).value("purchaseNo", int64_t(0)), 43);
  EXPECT_EQ(receive(admin_a, kRegisterA).value("purchaseNo", int64_t(0)), 44);

  // A purchase return and a supplier stock return share their counter.
  const std::string purchase = first.value("purchaseId", "");
  // The return names the purchase line by its own id, not the product, so that id is read from the
  // database first.
  const auto item = text(raw(), "SELECT id FROM purchase_items WHERE purchase_id = '" + purchase + "'");
  ASSERT_TRUE(item);
  auto returned = execute(admin_b, "purchases.returnPurchase",
                          {{{"purchaseId", purchase},
                            {"employeeId", "emp-1"},
                            {"shiftId", kRegisterB.shift_id},
                            {"reason", "damaged"},
                            {"lines", {{{"purchaseItemId", *item}, {"qtyMilli", 1000}}}}}});
  ASSERT_TRUE(returned) << returned.error().message;
  // No return counter was set beforehand, so the sequence starts at 1. The supplier stock return
  // below then takes 2, although it is another command from another register.
  EXPECT_EQ(returned->value("returnNo", int64_t(0)), 1);
  auto sent_back = execute(admin_a, "supplierReturns.recordSupplierStockReturn",
                           {{{"supplierId", *supplier},
                             {"employeeId", "emp-1"},
                             {"shiftId", kRegisterA.shift_id},
                             {"reason", "expired"},
                             {"lines", {{{"productId", "p1"}, {"qtyMilli", 2000}}}}}});
  ASSERT_TRUE(sent_back) << sent_back.error().message;
  EXPECT_EQ(sent_back->value("returnNo", int64_t(0)), 2);

  // The settings hold the last numbers used: three purchases took 41 to 44, and two returns took
  // the counter to 2.
  EXPECT_EQ(text(raw(), "SELECT value FROM settings WHERE key = 'purchase_no'"), "44");
  EXPECT_EQ(text(raw(), "SELECT value FROM settings WHERE key = 'purchase_return_no'"), "2");
  // The supplier return is still the register's own.
  EXPECT_EQ(text(raw(), "SELECT terminal_id FROM supplier_returns"), "reg-a");
  EXPECT_EQ(store_settings(), before);
}

TEST_F(Executor, AFailedDomainRunLeavesTheCounterAndTheDatabaseAsTheyWere) {
  // The product has ample stock, so the refused insert is what makes the sale fail.
  add_product(raw(), "p1", 1000000);
  // The writer fails after it has taken the receipt number.
  exec_ok(raw(),
          "CREATE TRIGGER refuse_items BEFORE INSERT ON sale_items BEGIN SELECT RAISE(ABORT, 'items refused'); END");
  // RAISE(ABORT) undoes the failing statement alone and leaves the transaction open. Whatever the
  // sale had written before it disappears only if the executor rolls the whole run back.
  auto r = execute(admin_a, "sales.commitSale", {cart_for(kRegisterA, {make_line(1000, 500, 0, 0, "p1")})});
  EXPECT_TRUE(refused_with(r, "items refused"));
  EXPECT_EQ(text(raw(), "SELECT receipt_counter FROM store_registers WHERE id = 'reg-a'"), "0");
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(store_settings(), seeded_settings);
  EXPECT_EQ(operations(), 0);
  // Autocommit is on again only when no transaction is open. One left behind would hold the
  // database and make the next BEGIN fail.
  EXPECT_EQ(sqlite3_get_autocommit(raw()), 1);
}

TEST_F(Executor, ALogoutAtAnyReCheckStopsTheCommit) {
  // Where the cashier signs out: before the call, or while the executor runs
  // the statement named (the permission list, a statement of the domain, the
  // settings put back), so the next re-check sees the session gone.
  const char* moments[] = {nullptr, "SELECT key,min_role FROM permissions", "INSERT INTO customers",
                           "UPDATE settings SET value"};
  for (const char* moment : moments) {
    // A fresh login for each round, because the round before ended its session.
    auto caller = sign_in(kRegisterA);
    if (!moment) sign_out(kRegisterA);
    bool signed_out = false;
    // The trace fires in the middle of the executor's run, which is how a logout can be placed
    // between two of its checks. The flag limits it to the first matching statement.
    StatementTrace trace(raw(), [&](std::string_view sql) {
      if (moment && !signed_out && sql.find(moment) != std::string_view::npos) {
        signed_out = true;
        sign_out(kRegisterA);
      }
    });
    EXPECT_EQ(outcome(execute(caller, "customers.createCustomer", {{{"name", "Nadia"}}})), "!Cashier session changed")
        << (moment ? moment : "before the call");
    // Guards against an empty proof: if a named statement is reworded and no longer found, the
    // round fails here and names the moment it missed.
    EXPECT_TRUE(!moment || signed_out) << moment;
  }
  // In two of the rounds the logout comes at or after the insert of the customer, so a count of
  // zero shows that work already done is rolled back.
  EXPECT_EQ(customers(), 0);
  EXPECT_EQ(operations(), 0);
  EXPECT_EQ(store_settings(), seeded_settings);
  // A new login at the register replaces the session too.
  auto caller = sign_in(kRegisterA);
  // The register has one current session, so the second login makes the first caller stale
  // although nobody signed out.
  sign_in(kRegisterA, "cashier-1");
  EXPECT_EQ(outcome(execute(caller, "settings.getSetting", {"store_name"})), "!Cashier session changed");
}

TEST_F(Executor, AFailedCommitAsksTheRegisterToConfirm) {
  // A commit hook that returns non-zero makes SQLite turn the COMMIT into a rollback and report a
  // constraint error. Everything before the COMMIT has succeeded by then, which isolates the last
  // step.
  sqlite3_commit_hook(
      raw(), [](void*) { return 1; }, nullptr);
  auto r = execute(admin_a, "customers.createCustomer", {{{"name", "Nadia"}}});
  // Removed before the next command, so that its failure cannot come from the hook.
  sqlite3_commit_hook(raw(), nullptr, nullptr);
  ASSERT_FALSE(r);
  // The separate kind tells the caller not to take this as a plain refusal: the outcome has to be
  // confirmed under the operation id. Here nothing was kept, as the counts below show.
  EXPECT_EQ(r.error().kind, StoreCommandFailureKind::commit_outcome_unknown);
  EXPECT_EQ(r.error().message, "Store commit outcome requires confirmation: constraint failed");
  EXPECT_EQ(customers(), 0);
  EXPECT_EQ(operations(), 0);
  // Every other failure is a plain refusal.
  auto refused = execute(admin_a, "nothing.here");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreCommandFailureKind::refused);
}

TEST_F(Executor, DuringARunTheStoreLooksLikeTheCallingRegister) {
  EXPECT_EQ(outcome(execute(admin_a, "store.setPrinterEnabled", {true})), "null");
  // The null leaves the printer switch as the previous call set it, and the false turns automatic
  // printing off. Register A therefore reads "10" below, while register B keeps its "01".
  EXPECT_EQ(outcome(execute(admin_a, "store.setPrinterPreferences", {nullptr, false})), "null");
  EXPECT_EQ(text(raw(),
                 "SELECT group_concat(id || ':' || printer_enabled || auto_print_receipt) FROM store_registers "
                 "ORDER BY id"),
            "reg-a:10,reg-b:01");
  // The command gets no argument that names a register or a shift; the answer is register A's
  // shift because `admin_a` is the caller.
  EXPECT_NE(outcome(execute(admin_a, "shifts.getOpenShift")).find("\"id\":\"shift-a\""), std::string::npos);
  EXPECT_EQ(store_settings(), seeded_settings);
}

// A read leaves the store as it found it, so it is ended without a commit
// (and without waiting for the disk); whatever changed something commits:
// a mutation, a sale, and a read whose negative-stock refresh had work left.
TEST_F(Executor, OnlyACommandThatChangedSomethingCommits) {
  add_product(raw(), "p1", 1000000);
  // Clears pending refresh work first. Any left over would make the first read below commit and
  // spoil its expected count of zero.
  exec_ok(raw(), "DELETE FROM negative_stock_dirty");
  int commits = 0;
  // The hook counts and then returns 0 through the comma operator, which lets the commit go ahead;
  // another value would turn it into a rollback.
  sqlite3_commit_hook(
      raw(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  struct Case {
    std::string command;
    json args;
    int commits;
  };
  // The two writes expect exactly one commit, so the sale, its receipt counter and its operation
  // record are kept or lost together.
  const Case cases[] = {{"settings.getSetting", {"store_name"}, 0},
                        {"shifts.getOpenShift", json::array(), 0},
                        {"customers.createCustomer", {{{"name", "Nadia"}}}, 1},
                        {"sales.commitSale", {cart_for(kRegisterA, {make_line(1000, 500, 0, 0, "p1")})}, 1}};
  for (const Case& c : cases) {
    commits = 0;
    auto r = execute(admin_a, c.command, c.args);
    EXPECT_TRUE(r) << c.command << ": " << r.error().message;
    EXPECT_EQ(commits, c.commits) << c.command;
    // A read ended without a commit must still close its transaction.
    EXPECT_EQ(sqlite3_get_autocommit(raw()), 1) << c.command;
  }
  EXPECT_EQ(store_settings(), seeded_settings);
  EXPECT_EQ(text(raw(), "SELECT receipt_counter FROM store_registers WHERE id = 'reg-a'"), "1");
  // Taken off while the next product is added, so that only the executor's work is counted.
  sqlite3_commit_hook(raw(), nullptr, nullptr);

  // Stock that went negative with nobody tracking it yet: the read's refresh
  // opens the episode, and that is kept.
  add_product(raw(), "p2", -5000);
  sqlite3_commit_hook(
      raw(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  commits = 0;
  // The same read that committed nothing above now commits once, since its refresh has a negative
  // product to record.
  EXPECT_EQ(outcome(execute(admin_a, "settings.getSetting", {"store_name"})), "null");
  // The hook points to a local variable of this test, so it must be gone before the test returns.
  sqlite3_commit_hook(raw(), nullptr, nullptr);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM negative_stock_episodes WHERE product_id = 'p2'"), 1);
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM negative_stock_dirty"), 0);
}

}  // namespace
