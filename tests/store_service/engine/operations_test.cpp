// Every operation of the command table through execute_store_command on a
// real store database: each reaches its repository's handler (or is one of
// the operations not written yet), a mutation that succeeds runs exactly
// once, and a read is never recorded.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "pin_auth/pin.hpp"
#include "pin_auth/pin_checks.hpp"
#include "store_fixture.hpp"
#include "store_service/policy/command_policy.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// The store's PIN checks share one limiter per process: a test that makes
// several starts from a clear count.
void reset_pin_checks() {
  // The lock is held while both fields change, as the limiter is shared by the whole process.
  // Clearing the failures alone would leave a lockout already in force.
  PinAttemptLimiter& checks = pin_check_limiter();
  std::lock_guard lock(checks.mutex);
  checks.failures = 0;
  checks.locked_until.reset();
}

// The operations the store bundle lists as not written yet.
std::set<std::string> known_missing() {
  // The list is read from the TypeScript source itself, so the test follows it without a copy of
  // its own. A file that cannot be opened gives an empty set, which then disagrees with the
  // operations found missing.
  std::ifstream in(std::filesystem::path(VORTHANE_SOURCE_DIR) / "web/src/store-service/domain/missingCommands.ts");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  std::set<std::string> names;
  // Takes quoted names made of two words of letters around one dot, such as 'sales.commitSale',
  // and keeps what is between the quotes. Other quoted texts in the source, import paths for
  // instance, do not fit the pattern.
  std::regex quoted("'([A-Za-z]+\\.[A-Za-z]+)'");
  // The iterator refers to the string and the expression without copying them, so both are kept as
  // named variables that outlive the loop.
  for (auto it = std::sregex_iterator(s.begin(), s.end(), quoted); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

// Texts by which the executor or the bundle's dispatch refuse a command
// before its handler runs: none may appear for an administrator.
const char* const kRefusedBeforeTheHandler[] = {"Unsupported store command",
                                                "Store command permission required",
                                                "Invalid store command request",
                                                "Cashier session changed",
                                                "Error: Cashier authentication required",
                                                "Error: Permission required: ",
                                                "Error: Employee access belongs to another cashier",
                                                "Error: Invalid reorder date",
                                                "Error: Setting is private",
                                                "Error: Draft belongs to another cashier or shift",
                                                "Error: Shift report permission required",
                                                "Error: Receipt job belongs to another register",
                                                "Error: Stock changed; refresh the cart"};

struct Operations : StoreFixture {};

TEST_F(Operations, EveryOperationRunsAndEveryMutationRunsOnce) {
  // The product and the customer are what many of the arguments below refer to by "p1" and "c1".
  add_product(raw(), "p1", 1000000);
  add_customer(raw(), "c1", 0, 100000, 0);
  auto admin = sign_in(kRegisterA);
  // A real sale is made up front because receipts, returns and print jobs need the id of an
  // existing one. It also takes receipt 3000001, which the return search below looks for.
  auto sold = execute(admin, "sales.commitSale", {sale_json([] {
                        auto in = make_cart({make_line(1000, 500, 0, 0, "p1")}, {pay("cash", 500)});
                        in.shift_id = kRegisterA.shift_id;
                        return in;
                      }())});
  ASSERT_TRUE(sold) << sold.error().message;
  const std::string sale = (*sold)["saleId"];

  auto cart = [] {
    // Quantities are in thousandths: 2000 is two pieces at 500, so the cash payment of 1000 covers
    // the sale exactly.
    auto in = make_cart({make_line(2000, 500, 0, 0, "p1")}, {pay("cash", 1000)});
    in.shift_id = kRegisterA.shift_id;
    return sale_json(in);
  };
  // Arguments that carry an operation past its own first check; the others get none.
  const std::map<std::string, json> args = {
      {"store.setPrinterEnabled", {true}},
      {"store.setPrinterPreferences", {true, false}},
      {"store.recordAudit", {"operations.test", "all of them"}},
      {"products.getProduct", {"p1"}},
      {"products.getProductsByIds", {{"p1"}}},
      {"products.findByBarcode", {"6221000000001"}},
      {"products.findBySku", {"sku-p1"}},
      {"products.searchProducts", {"Product"}},
      {"products.getAvailableStockMilli", {"p1", "shift-a", json::array()}},
      {"products.listProductStockMovements", {"p1"}},
      {"categories.getCategory", {"none"}},
      {"categories.createCategory", {{{"name", "Tea"}}}},
      {"customers.getCustomer", {"c1"}},
      {"customers.searchCustomers", {"Customer"}},
      {"customers.createCustomer", {{{"name", "Nadia"}}}},
      {"customers.listLedger", {"c1"}},
      {"customers.getPendingLedgerEntry", {"c1"}},
      {"employees.getEmployee", {"emp-1"}},
      {"employees.createEmployee", {{{"fullName", "Sara"}, {"role", "cashier"}, {"pinHash", "stored-hash"}}}},
      {"employeeAccess.getEmployeeAccess", {"emp-1"}},
      {"shifts.computeExpectedCash", {"shift-a"}},
      {"shifts.getShiftCashBreakdown", {"shift-a"}},
      {"shifts.buildXReport", {"shift-a"}},
      {"sales.commitSale", json::array({cart()})},
      {"sales.getSaleReceipt", {sale}},
      {"sales.isCheckoutAttemptRecorded", {sale, "emp-1", "shift-a"}},
      {"sales.listRecentSalesForShift", {"shift-a"}},
      {"sales.getSaleForReturn", {sale}},
      {"sales.searchSalesForReturn", {"3000001"}},
      {"settings.setSettings", {{{"store_name", "Corner shop"}}}},
      {"settings.getSetting", {"store_name"}},
      {"settings.setSetting", {"locale", "ar"}},
      {"heldSales.listHeld", {"shift-a"}},
      {"activeCart.loadActiveCartDraft", {"shift-a", "emp-1"}},
      {"activeCart.saveActiveCartDraft", {"shift-a", "emp-1"}},
      {"activeCart.deleteActiveCartDraft", {"shift-a", "emp-1"}},
      {"activeCart.discardActiveCartDraft", {"shift-a", "emp-1"}},
      {"shiftCashAttempts.getPendingCashMovement", {"emp-1", "shift-a"}},
      {"receiptPrintJobs.getReceiptJobStatus", {sale}},
      {"receiptPrintJobs.claimReceiptJob", {sale}},
      {"receiptPrintJobs.markReceiptJobSent", {sale}},
      {"receiptPrintJobs.markReceiptJobForReview", {sale, "print_failed"}},
      {"unmatchedBarcodes.recordUnmatchedBarcode", {"999000111"}},
      {"unmatchedBarcodes.dismissUnmatchedBarcode", {"999000111"}},
  };

  auto table = store_command_allowlist();
  ASSERT_TRUE(table);
  std::set<std::string> missing;
  int succeeded = 0, replayed = 0;
  // All rows run on one database in the order of the table, so an operation sees what the earlier
  // ones left. An ordinary refusal by a handler is therefore accepted; what counts is that the
  // handler was reached.
  for (const StoreCommandPolicy& row : *table) {
    auto it = args.find(row.command);
    json arguments = it == args.end() ? json::array() : it->second;
    // A new id for each row, since an id used before would be answered from its record or refused.
    const std::string id = new_record_id();
    auto r = execute(admin, row.command, arguments, id);
    if (!r) {
      const std::string& m = r.error().message;
      // The whole text has to match, including the command's own name, before an operation counts
      // as not written.
      if (m == "Error: Missing store command: " + row.command) {
        missing.insert(row.command);
      } else {
        // Compared as prefixes, because some of these refusals go on with details, such as the
        // permission that was required.
        for (const char* refusal : kRefusedBeforeTheHandler)
          EXPECT_FALSE(m.starts_with(refusal)) << row.command << " was refused before its handler: " << m;
      }
      // A failed operation must leave no record, or its id could never be used to try again.
      EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM store_operations WHERE id = '" + id + "'"), 0) << row.command;
      continue;
    }
    ++succeeded;
    const int64_t recorded = count(raw(), "SELECT COUNT(*) FROM store_operations WHERE id = '" + id + "'");
    // Holds in both directions: a successful mutation without a record could run twice, and a read
    // with one would repeat an old answer.
    EXPECT_EQ(recorded, row.mutation ? 1 : 0) << row.command;
    if (row.mutation) {
      // Sent again, it answers from its record and writes nothing but the
      // touch of the register row, which is rolled back.
      const int64_t changes = count(raw(), "SELECT total_changes()");
      auto again = execute(admin, row.command, arguments, id);
      EXPECT_EQ(outcome(again), r->dump()) << row.command;
      // The one allowed change is the register row. A handler that ran again would add at least
      // its own writes and push the total higher.
      EXPECT_EQ(count(raw(), "SELECT total_changes()"), changes + 1) << row.command << " ran again";
      ++replayed;
    }
  }
  // Compared as whole sets, so it fails both when an operation is missing without being listed and
  // when a listed one has since been written.
  EXPECT_EQ(missing, known_missing()) << "the operations missing and the list of them disagree";
  std::string gap;
  for (const auto& name : missing) gap += " " + name;
  std::cout << table->size() - missing.size() << " of " << table->size() << " operations are written; " << succeeded
            << " succeeded here, " << replayed << " mutations answered again from their record; not written yet ("
            << missing.size() << "):" << gap << "\n";
  // A lower bound that keeps the test meaningful: if most mutations began to fail in their
  // handlers, the loop above would still pass without having replayed them.
  EXPECT_GE(replayed, 12);
}

TEST_F(Operations, APinIsInUseWhenAnotherActiveEmployeeWithAccessSignsInWithIt) {
  // `value()` throws if hashing fails, which ends the test at once instead of storing an unusable
  // hash.
  auto hash = [](const char* pin) { return hash_pin(pin).value(); };
  const std::string ts = "2026-01-01T00:00:00.000Z";
  // Inserts the row directly, so states such as a deleted employee can be set up in one step. A
  // null `deleted` becomes an unquoted NULL; otherwise the time is quoted as text.
  auto employee = [&](const char* id, const char* pin, int active, int access, const char* deleted) {
    exec_ok(raw(),
            std::string("INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, created_at, "
                        "updated_at, deleted_at) VALUES ('") +
                id + "', '" + id + "', '" + hash(pin) + "', 'cashier', " + std::to_string(active) + ", " +
                std::to_string(access) + ", '" + ts + "', '" + ts + "', " +
                (deleted ? "'" + std::string(deleted) + "'" : std::string("NULL")) + ")");
  };
  // "held" is the one employee whose PIN counts as taken. Each of the next three differs from it
  // in a single condition: not active, no system access, or deleted.
  employee("held", "4321", 1, 1, nullptr);
  employee("inactive", "5555", 0, 1, nullptr);
  employee("no-access", "6666", 1, 0, nullptr);
  employee("deleted", "7777", 1, 1, "2026-02-01T00:00:00.000Z");
  auto admin = sign_in(kRegisterA);
  struct Case {
    const char* pin;
    json for_employee;
    std::string expected;
  };
  // The second value is the employee the PIN is meant for, who is left out of the search. So 4321
  // is in use when asked for nobody or for emp-1, but free when asked for "held". The last PIN,
  // 9876, belongs to nobody.
  for (const Case& c : std::vector<Case>{
           {"4321", nullptr, "true"},
           {"\u0664\u0663\u0662\u0661", "emp-1", "true"},  // the same PIN in Arabic-Indic digits
           {"4321", "held", "false"},                      // the employee's own PIN
           {"5555", nullptr, "false"},
           {"6666", nullptr, "false"},
           {"7777", nullptr, "false"},
           {"9876", nullptr, "false"},
       }) {
    // Needed in each round: there are seven checks here, and the limiter refuses after five.
    reset_pin_checks();
    const std::string id = new_record_id();
    EXPECT_EQ(outcome(execute(admin, "employees.isPinInUse", {c.pin, c.for_employee}, id)), c.expected) << c.pin;
    EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM store_operations WHERE id = '" + id + "'"), 0)
        << "a read is not recorded";
  }
  // A PIN of the wrong length is an error and not a "false", so a caller cannot mistake it for a
  // free PIN.
  EXPECT_TRUE(outcome(execute(admin, "employees.isPinInUse", {"12", nullptr})).starts_with("!Error: "))
      << "a short PIN";
  EXPECT_NE(outcome(execute(admin, "employees.isPinInUse", {"12", nullptr})).find("PIN must be 4-8 digits"),
            std::string::npos);
  // Only who may manage employees may ask.
  auto cashier = sign_in(kRegisterB, "cashier-1");
  EXPECT_EQ(outcome(execute(cashier, "employees.isPinInUse", {"4321", nullptr})), "!Store command permission required");
}

// Each check tries the PIN against every hash, as a login does: a quick run
// of them is refused like a run of wrong logins, five and then none.
TEST_F(Operations, AQuickRunOfPinChecksIsRefusedOnceTheLimitIsReached) {
  // Gives one employee a known PIN, so that the run below contains a hit as well as misses.
  exec_ok(raw(),
          "INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, created_at, updated_at) "
          "VALUES ('held', 'Held', '" +
              hash_pin("4321").value() + "', 'cashier', 1, 1, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
  auto admin = sign_in(kRegisterA);
  reset_pin_checks();
  // The hit stands in the middle on purpose. It uses up one of the five checks and does not clear
  // the count: if it did, the two checks after it would be the first of a new run and the sixth
  // would still be answered.
  const std::vector<std::pair<const char*, std::string>> run = {
      {"1000", "false"}, {"1001", "false"}, {"4321", "true"}, {"1002", "false"}, {"1003", "false"}};
  for (const auto& [pin, answer] : run)
    EXPECT_EQ(outcome(execute(admin, "employees.isPinInUse", {pin, nullptr})), answer) << pin;
  // Both the PIN in use and an unused one get the same refusal, so nothing can be learned from it
  // while the limit holds.
  for (const char* pin : {"4321", "1004"}) {
    const std::string refused = outcome(execute(admin, "employees.isPinInUse", {pin, nullptr}));
    EXPECT_TRUE(refused.starts_with("!")) << refused;
    EXPECT_NE(refused.find("Too many PIN checks; try again in a few minutes"), std::string::npos) << refused;
  }
  // The limiter outlives this test, so a lockout left here would refuse PIN checks of later tests
  // in the same process.
  reset_pin_checks();
}

}  // namespace
