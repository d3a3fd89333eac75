// A real migrated store database: the shop of the sale writer's tests
// (employees "emp-1", an administrator, and "cashier-1"), two registers with
// their own terminal codes, counters and open shifts, signed-in cashier
// sessions, and the store's own connection with its kept statements.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/ids.hpp"
#include "common/stmt_cache.hpp"
#include "sales/writer_fixture.hpp"
#include "store_service/engine/executor.hpp"

namespace vpos::testing {

struct Register {
  std::string id;
  int terminal_code;
  std::string shift_id;
};

inline const Register kRegisterA{"reg-a", 3, "shift-a"};
inline const Register kRegisterB{"reg-b", 4, "shift-b"};

// A CommitSaleInput as the page sends it (object form, camelCase).
inline json sale_json(const CommitSaleInput& in) {
  json lines = json::array();
  for (const auto& l : in.lines) {
    json line = {
        {"titleSnapshot", l.title_snapshot}, {"qtyMilli", l.qty_milli},         {"unitPrice", l.unit_price},
        {"unitCost", l.unit_cost},           {"lineDiscount", l.line_discount}, {"taxRateBp", l.tax_rate_bp},
        {"taxAmount", l.tax_amount},         {"lineTotal", l.line_total},       {"isWeightLine", l.is_weight_line}};
    if (l.product_id) line["productId"] = *l.product_id;
    if (l.price_override) line["priceOverride"] = true;
    lines.push_back(line);
  }
  json payments = json::array();
  for (const auto& p : in.payments) {
    json pay = {{"method", p.method}, {"amount", p.amount}};
    if (p.tendered) pay["tendered"] = *p.tendered;
    if (p.reference) pay["reference"] = *p.reference;
    payments.push_back(pay);
  }
  return {{"saleId", in.sale_id},
          {"shiftId", in.shift_id},
          {"employeeId", in.employee_id},
          {"customerId", in.customer_id ? json(*in.customer_id) : json(nullptr)},
          {"lines", lines},
          {"totals",
           {{"subtotal", in.totals.subtotal},
            {"discountTotal", in.totals.discount_total},
            {"taxTotal", in.totals.tax_total},
            {"total", in.totals.total}}},
          {"payments", payments},
          {"printReceipt", in.print_receipt}};
}

struct StoreFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir / "pos.db";
  SqliteDb db = open_test_db(path);
  StatementCache connection{db.get()};
  SessionTable sessions;

  void SetUp() override {
    seed_shop(db.get());
    for (const Register& r : {kRegisterA, kRegisterB}) {
      exec_ok(db.get(),
              "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, "
              "created_at, updated_at) VALUES ('" +
                  r.id + "', 'dev-" + r.id + "', 'Register " + r.id + "', " + std::to_string(r.terminal_code) +
                  ", 'hash', '" + kStamp + "', '" + kStamp + "')");
      exec_ok(db.get(),
              "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, "
              "terminal_id) VALUES ('" +
                  r.shift_id + "', 'emp-1', '" + kStamp + "', 0, 'open', '" + kStamp + "', '" + kStamp + "', '" + r.id +
                  "')");
    }
  }

  ~StoreFixture() override { connection.reset_all(); }

  // Signs the employee in at the register and returns the caller the API's
  // guards would hand the executor.
  StoreCaller sign_in(const Register& r, const std::string& employee = "emp-1") {
    std::string token = "token-" + r.id + "-" + employee;
    auto bumped = sessions.with_lock([&](SessionMaps& maps) {
      revoke_register_sessions(maps, r.id, sessions.now());
      CashierSession s{r.id, employee, sessions.now() + kCashierSessionLifetime};
      maps.sessions[token] = s;
      return s;
    });
    EXPECT_TRUE(bumped);
    return StoreCaller{r.id, token, *bumped};
  }

  void sign_out(const Register& r) {
    (void)sessions.with_lock([&](SessionMaps& maps) { revoke_register_sessions(maps, r.id, sessions.now()); });
  }

  StoreCommandResult execute(const StoreCaller& caller, const std::string& command, json args = json::array(),
                             std::string operation_id = new_record_id(), const DomainRunLimits& limits = {}) {
    return execute_store_command(connection, sessions, caller, CommandRequest{operation_id, command, std::move(args)},
                                 limits);
  }

  // The result, or the failure text prefixed "!" so tests can compare both in one expectation.
  static std::string outcome(const StoreCommandResult& r) { return r ? r->dump() : "!" + r.error().message; }

  sqlite3* raw() { return db.get(); }
};

}  // namespace vpos::testing
