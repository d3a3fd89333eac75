// Stored money stays an exact integer within ±(2^53 − 1): the guard triggers
// on the older tables, the CHECK constraints on the newer ones.
#include <gtest/gtest.h>

#include <variant>

#include "migrations/db_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// This is 2^53 − 1, the largest integer up to which a double holds each whole number exactly. The
// tests use it both ways: kMax + 1 is the first refused value above the range, and -kMax is the
// lower bound of the columns that may go negative.
constexpr int64_t kMax = 9007199254740991;
// Where a test compares this text with EXPECT_EQ, it must be the whole error message, with no
// prefix from the statement layer. The long test over all columns only searches for it inside the
// message.
constexpr const char* kGuard = "monetary values must be safe integers";

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// The result only labels a failing probe. The type suffix matters there because 12.5 as a real and
// a text that looks like a number take different paths through column affinity. std::to_string
// prints six decimals, so 12.5 shows as "12.500000 (real)".
std::string describe(const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d) + " (real)";
  return "'" + std::get<std::string>(v) + "' (text)";
}

// The error text of one statement with ?1 bound to v ("" on success).
std::string run_bound(sqlite3* db, const std::string& sql, const Value& v) {
  auto st = Stmt::prepare(db, sql);
  // A statement that does not even compile comes back as a non-empty text of its own. A misspelled
  // column in the tables below therefore cannot pass for an accepted value.
  if (!st) return "prepare: " + st.error().message;
  // The visitor binds the alternative the variant holds with its own C++ type, so SQLite receives
  // a real NULL, integer, real or text. Writing the value into the SQL as a literal would not test
  // the same thing for each type.
  std::visit([&](const auto& x) { st->bind(1, x); }, v);
  auto r = st->run();
  return r ? std::string() : r.error().message;
}

// A row in this form is a template: insert_sql swaps the placeholder of one column for ?1 and
// keeps the other literals. Those literals must satisfy every other constraint of the table,
// otherwise an insert fails for a reason that has nothing to do with the column under test.
struct TableRow {
  const char* table;
  // Columns and SQL literals of a valid row; "#" in a literal becomes a
  // number unique to the row.
  std::vector<std::pair<std::string, std::string>> columns;
};

// Builds an INSERT in which only the tested column is a parameter. For purchase_items with
// unit_cost tested and n = 1, the id becomes 'pig1', qty_milli stays 1000 and unit_cost becomes
// ?1. A caller that keeps its rows must pass a new n each time, since the ids are made from it.
std::string insert_sql(const TableRow& t, const std::string& tested, int n) {
  std::string cols, vals;
  bool bound = false;
  for (const auto& [c, literal] : t.columns) {
    // The comma operator puts both appends under the one condition, which keeps the column list
    // and the value list in step.
    if (!cols.empty()) cols += ", ", vals += ", ";
    cols += c;
    if (c == tested) {
      vals += "?1";
      bound = true;
      continue;
    }
    std::string v = literal;
    // Each "#" is replaced until none is left. The loop ends because the digits put in its place
    // never contain another "#".
    for (size_t at; (at = v.find('#')) != std::string::npos;) v.replace(at, 1, std::to_string(n));
    vals += v;
  }
  // Columns that a valid row can leave out, such as products.cost_price, are missing from the
  // template and are added at the end. Without this the statement would have no ?1 and the probe
  // value would never reach the table.
  if (!bound) cols += ", " + tested, vals += ", ?1";
  return "INSERT INTO " + std::string(t.table) + " (" + cols + ") VALUES (" + vals + ")";
}

// The list is built once and lives until the program ends, so the references row_of hands out stay
// valid. The ids that point at other tables, such as 'sa1', 'pu1' or 'sr1', are those
// insert_money_parents creates, so that function has to run before these rows are inserted.
const std::vector<TableRow>& guarded_rows() {
  static const std::vector<TableRow> rows = {
      {"products",
       {{"id", "'pg#'"}, {"sku", "'SKU-#'"}, {"title", "'T'"}, {"created_at", "'t'"}, {"updated_at", "'t'"}}},
      {"customers", {{"id", "'cg#'"}, {"name", "'N'"}, {"created_at", "'t'"}, {"updated_at", "'t'"}}},
      {"customer_ledger",
       {{"id", "'lg#'"}, {"customer_id", "'c1'"}, {"delta", "0"}, {"kind", "'adjustment'"}, {"created_at", "'t'"}}},
      {"shifts",
       {{"id", "'sg#'"},
        {"employee_id", "'e1'"},
        {"opened_at", "'t'"},
        {"opening_float", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"cash_movements",
       {{"id", "'mg#'"}, {"shift_id", "'s1'"}, {"amount", "1"}, {"kind", "'cash_in'"}, {"created_at", "'t'"}}},
      {"sales",
       {{"id", "'sag#'"},
        {"receipt_no", "#"},
        {"shift_id", "'s1'"},
        {"employee_id", "'e1'"},
        {"subtotal", "0"},
        {"total", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"sale_items",
       {{"id", "'ig#'"},
        {"sale_id", "'sa1'"},
        {"title_snapshot", "'T'"},
        {"qty_milli", "1000"},
        {"unit_price", "0"},
        {"line_total", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"sale_payments",
       {{"id", "'yg#'"},
        {"sale_id", "'sa1'"},
        {"method", "'cash'"},
        {"amount", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"purchases",
       {{"id", "'pug#'"},
        {"purchase_no", "#"},
        {"shift_id", "'s1'"},
        {"employee_id", "'e1'"},
        {"supplier_name", "'S'"},
        {"subtotal", "0"},
        {"total", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"purchase_items",
       {{"id", "'pig#'"},
        {"purchase_id", "'pu1'"},
        {"product_id", "'p1'"},
        {"title_snapshot", "'T'"},
        {"qty_milli", "1000"},
        {"unit_cost", "0"},
        {"line_total", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"purchase_returns",
       {{"id", "'prg#'"},
        {"return_no", "#"},
        {"purchase_id", "'pu1'"},
        {"shift_id", "'s1'"},
        {"employee_id", "'e1'"},
        {"reason", "'r'"},
        {"total", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"purchase_return_items",
       {{"id", "'rig#'"},
        {"return_id", "'pr1'"},
        {"purchase_item_id", "'pi1'"},
        {"product_id", "'p1'"},
        {"title_snapshot", "'T'"},
        {"qty_milli", "1000"},
        {"unit_cost", "0"},
        {"line_total", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"supplier_payments",
       {{"id", "'spg#'"},
        {"supplier_id", "'su1'"},
        {"amount", "1"},
        {"method", "'cash'"},
        {"employee_id", "'e1'"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"supplier_payment_allocations",
       {{"id", "'alg#'"},
        {"payment_id", "'sp1'"},
        {"purchase_id", "'pu1'"},
        {"amount", "1"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      // Newer tables, bounded by CHECK constraints instead of triggers.
      {"supplier_returns",
       {{"id", "'srg#'"},
        {"return_no", "#"},
        {"supplier_id", "'su1'"},
        {"supplier_name", "'S'"},
        {"terminal_id", "'T'"},
        {"shift_id", "'s1'"},
        {"employee_id", "'e1'"},
        {"reason", "'r'"},
        {"inventory_value", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"supplier_return_items",
       {{"id", "'sig#'"},
        {"return_id", "'sr1'"},
        {"product_id", "'p1'"},
        {"title_snapshot", "'T'"},
        {"unit", "'piece'"},
        {"qty_milli", "1000"},
        {"unit_cost", "0"},
        {"line_total", "0"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
      {"expenses",
       {{"id", "'xg#'"},
        {"category_id", "'aef25e73-c887-59d6-8804-4651b21d1933'"},
        {"amount", "1"},
        {"occurred_on", "'2026-01-01'"},
        {"description", "'d'"},
        {"source", "'cash'"},
        {"employee_id", "'e1'"},
        {"request_json", "'{}'"},
        {"created_at", "'t'"},
        {"updated_at", "'t'"}}},
  };
  return rows;
}

// Describes the accepted values of one column: low up to kMax, plus NULL if nullable is set.
// by_check selects which error text a refusal must carry, because a trigger and a CHECK constraint
// report differently.
struct MoneyColumn {
  const char* table;
  const char* column;
  bool nullable;
  int64_t low;
  bool by_check;  // bounded by a CHECK constraint, not a guard trigger
};

// The list is kept by hand, and a column that is not in it is not tested. A new entry needs a row
// for its table in guarded_rows as well, or row_of ends the program. Three lower bounds occur: 0
// for values that cannot be negative, 1 for amounts that cannot be zero either, and -kMax for
// signed ones.
const std::vector<MoneyColumn>& money_columns() {
  static const std::vector<MoneyColumn> cols = {
      {"products", "cost_price", false, 0, false},
      {"products", "selling_price", false, 0, false},
      {"products", "base_cost_price", false, 0, false},
      {"customers", "credit_limit", false, 0, false},
      {"customers", "balance", false, -kMax, false},
      {"customer_ledger", "delta", false, -kMax, false},
      {"shifts", "opening_float", false, 0, false},
      {"shifts", "expected_cash", true, -kMax, false},
      {"shifts", "counted_cash", true, -kMax, false},
      {"shifts", "variance", true, -kMax, false},
      {"cash_movements", "amount", false, 1, false},
      {"sales", "subtotal", false, -kMax, false},
      {"sales", "discount_total", false, -kMax, false},
      {"sales", "tax_total", false, -kMax, false},
      {"sales", "total", false, -kMax, false},
      {"sale_items", "unit_price", false, 0, false},
      {"sale_items", "line_discount", false, -kMax, false},
      {"sale_items", "tax_amount", false, -kMax, false},
      {"sale_items", "line_total", false, -kMax, false},
      {"sale_items", "unit_cost", false, 0, false},
      {"sale_payments", "amount", false, -kMax, false},
      {"sale_payments", "tendered", true, 0, false},
      {"sale_payments", "change_given", true, 0, false},
      {"purchases", "subtotal", false, 0, false},
      {"purchases", "total", false, 0, false},
      {"purchase_items", "unit_cost", false, 0, false},
      {"purchase_items", "line_total", false, 0, false},
      {"purchase_returns", "total", false, 0, false},
      {"purchase_return_items", "unit_cost", false, 0, false},
      {"purchase_return_items", "line_total", false, 0, false},
      {"supplier_payments", "amount", false, 1, false},
      {"supplier_payment_allocations", "amount", false, 1, false},
      {"supplier_returns", "inventory_value", false, 0, true},
      {"supplier_returns", "supplier_credit", false, 0, true},
      {"supplier_return_items", "qty_milli", false, 1, true},
      {"supplier_return_items", "unit_cost", false, 0, true},
      {"supplier_return_items", "line_total", false, 0, true},
      {"expenses", "amount", false, 1, true},
  };
  return cols;
}

const TableRow& row_of(const char* table) {
  for (const auto& r : guarded_rows())
    if (std::string(r.table) == table) return r;
  // There is no row to refer to, so a table name missing from guarded_rows stops the whole test
  // program instead of failing a single test.
  std::abort();
}

// Creates one parent for each reference the template rows make, in dependency order: the supplier
// and the purchase come before the rows that point at them. The document numbers are 900000 so
// that they cannot meet the small counters insert_sql writes into receipt_no, purchase_no and
// return_no.
void insert_money_parents(sqlite3* db) {
  insert_basic_parents(db);
  exec_ok(db,
          "INSERT INTO suppliers (id, name, created_at, updated_at) VALUES ('su1', 'S', 't', 't');"
          "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, created_at, updated_at) "
          "VALUES ('sa1', 900000, 's1', 'e1', 0, 0, 't', 't');"
          "INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_name, subtotal, total, created_at, "
          "updated_at) VALUES ('pu1', 900000, 's1', 'e1', 'S', 0, 0, 't', 't');"
          "INSERT INTO purchase_items (id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, "
          "created_at, updated_at) VALUES ('pi1', 'pu1', 'p1', 'T', 1000, 0, 0, 't', 't');"
          "INSERT INTO purchase_returns (id, return_no, purchase_id, shift_id, employee_id, reason, total, created_at, "
          "updated_at) VALUES ('pr1', 900000, 'pu1', 's1', 'e1', 'r', 0, 't', 't');"
          "INSERT INTO supplier_payments (id, supplier_id, amount, method, employee_id, created_at, updated_at) "
          "VALUES ('sp1', 'su1', 1, 'cash', 'e1', 't', 't');"
          "INSERT INTO supplier_returns (id, return_no, supplier_id, supplier_name, terminal_id, shift_id, "
          "employee_id, reason, inventory_value, created_at, updated_at) "
          "VALUES ('sr1', 900000, 'su1', 'S', 'T', 's1', 'e1', 'r', 0, 't', 't');");
}

}  // namespace

TEST(MoneyGuards, EveryMoneyColumnAcceptsTheSafeRangeAndRefusesTheRest) {
  MigratedDb m;
  sqlite3* db = m.get();
  insert_money_parents(db);

  // One counter serves all columns and probes, because accepted rows stay in their tables and
  // their ids must not come up again. With 38 columns, eight probes and one base row each, it
  // hands out 1 to 342.
  int n = 1;
  for (const MoneyColumn& c : money_columns()) {
    const TableRow& row = row_of(c.table);
    const std::string refused = c.by_check ? "CHECK constraint failed" : kGuard;
    struct Probe {
      Value value;
      bool accepted;
    };
    // The first four probes sit on both sides of each bound: with low = 0 they are 2^53 − 1, 2^53,
    // 0 and −1. The other values fail by type. 12.5 has a fraction, "12 pounds" is not a number,
    // and 1e300 is whole but too large for a 64-bit integer, so it stays a real.
    const std::vector<Probe> probes = {
        {kMax, true},       {kMax + 1, false},     {c.low, true},
        {c.low - 1, false}, {12.5, false},         {std::string("12 pounds"), false},
        {1e300, false},     {nullptr, c.nullable},
    };
    for (const Probe& p : probes) {
      SCOPED_TRACE(std::string(c.table) + "." + c.column + " = " + describe(p.value));
      std::string err = run_bound(db, insert_sql(row, c.column, n++), p.value);
      if (p.accepted) {
        EXPECT_EQ(err, "");
      } else if (std::holds_alternative<std::nullptr_t>(p.value) && c.by_check) {
        // SQLite treats a CHECK whose result is NULL as passed, so on the newer tables it is the
        // NOT NULL constraint that refuses a NULL. On the older tables the trigger has already
        // refused it with the guard text, which the branch below expects.
        EXPECT_NE(err.find("NOT NULL constraint failed"), std::string::npos) << err;
      } else {
        // An empty text means the insert went through. It cannot contain the expected words, so
        // the check fails, and the message then says "accepted" instead of printing nothing.
        EXPECT_NE(err.find(refused), std::string::npos) << (err.empty() ? "accepted" : err);
      }
    }

    // The update guard tests the new row the same way.
    std::string base = insert_sql(row, c.column, n++);
    // For each bound in the list this works out to 1, a value inside every range. It is an ASSERT
    // because the updates below need this row: an UPDATE that matches no row succeeds without
    // running a row trigger.
    ASSERT_EQ(run_bound(db, base, int64_t(c.low < 1 ? 1 : c.low)), "");
    // SQLite gives a new row the highest rowid plus one, and the test deletes nothing, so the
    // highest rowid is the base row just inserted.
    const std::string rowid_of_last = " WHERE rowid = (SELECT max(rowid) FROM " + std::string(c.table) + ")";
    const std::string update = "UPDATE " + std::string(c.table) + " SET " + c.column + " = ?1" + rowid_of_last;
    SCOPED_TRACE(std::string("update of ") + c.table + "." + c.column);
    EXPECT_EQ(run_bound(db, update, kMax), "");
    EXPECT_NE(run_bound(db, update, kMax + 1).find(refused), std::string::npos);
    // For columns whose lower bound is zero or negative, 0.5 lies inside the range, so here the
    // type alone must cause the refusal.
    EXPECT_NE(run_bound(db, update, 0.5).find(refused), std::string::npos);
  }
}

TEST(MoneyGuards, WhatSqliteAffinityDoesBeforeTheGuardRuns) {
  // INTEGER affinity turns a whole REAL or a numeric text into an integer
  // before any trigger sees it, so 12.0 and '12' are stored as the integer 12.
  // A fractional or non-numeric value keeps its type and is refused.
  MigratedDb m;
  sqlite3* db = m.get();
  insert_basic_parents(db);
  const std::string sql = "UPDATE products SET selling_price = ?1 WHERE id = 'p1'";
  // The storage class is read together with the value, because the number alone would not show
  // whether affinity had converted it: a stored real would read "real:12.0" and not "integer:12".
  const std::string read = "SELECT typeof(selling_price) || ':' || selling_price FROM products WHERE id = 'p1'";

  EXPECT_EQ(run_bound(db, sql, 12.0), "");
  EXPECT_EQ(text_of(db, read), "integer:12");
  EXPECT_EQ(run_bound(db, sql, std::string("13")), "");
  EXPECT_EQ(text_of(db, read), "integer:13");
  EXPECT_EQ(run_bound(db, sql, 12.5), kGuard);
  EXPECT_EQ(run_bound(db, sql, std::string("13.5")), kGuard);
  EXPECT_EQ(run_bound(db, sql, std::string("")), kGuard);
  // 2^53 as a REAL is whole, becomes the integer 9007199254740992 and is out of range.
  EXPECT_EQ(run_bound(db, sql, 9007199254740992.0), kGuard);
  // The value is still the 13 stored earlier, so none of the four refused updates changed the row.
  EXPECT_EQ(text_of(db, read), "integer:13");
}

TEST(MoneyGuards, TheGuardFiresBeforeConstraintChecks) {
  // A BEFORE trigger runs before NOT NULL and CHECK constraints are tested,
  // so a negative purchase cost is refused with the guard's text, while a
  // column without a guard (qty_milli) is refused by its CHECK.
  MigratedDb m;
  sqlite3* db = m.get();
  insert_money_parents(db);
  const TableRow& items = row_of("purchase_items");
  EXPECT_EQ(run_bound(db, insert_sql(items, "unit_cost", 1), int64_t(-1)), kGuard);
  // Zero is a valid integer within the safe range, and the message names the constraint's own
  // expression. That shows the refusal comes from the table definition and not from a trigger.
  EXPECT_EQ(run_bound(db, insert_sql(items, "qty_milli", 2), int64_t(0)), "CHECK constraint failed: qty_milli > 0");
  // A NULL shows the same order: total does not accept NULL, yet the guard's text appears and not
  // "NOT NULL constraint failed".
  EXPECT_EQ(run_bound(db, insert_sql(row_of("sales"), "total", 3), nullptr), kGuard);
}

TEST(MoneyGuards, ExistingRowsAreNotCheckedButBlockTheirNextUpdate) {
  TempDir dir;
  auto db = open_test_db(dir / "pos.db");
  // The guards arrive with version 27, so a database stopped at 26 still accepts the 2^53 written
  // below.
  ASSERT_TRUE(run_migrations(db.get(), first_migrations(26)));
  insert_basic_parents(db.get());
  exec_ok(db.get(), "UPDATE products SET selling_price = 9007199254740992 WHERE id = 'p1'");

  // Adding the triggers must not fail on a value that is already out of range, and must not alter
  // it either. A shop with such a row can still be migrated.
  auto r = run_migrations(db.get());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text_of(db.get(), "SELECT selling_price FROM products WHERE id = 'p1'"), "9007199254740992");
  // Changing only the title still fails: the guard tests the whole new row.
  EXPECT_EQ(exec_error(db.get(), "UPDATE products SET title = 'Rice 5kg' WHERE id = 'p1'"), kGuard);
  // Correcting the price in the same statement makes the new row valid as a whole, so the title
  // change goes through too.
  exec_ok(db.get(), "UPDATE products SET title = 'Rice 5kg', selling_price = 500 WHERE id = 'p1'");
}
