/*
 * Writes rows received as JSON into the local tables, limited to a fixed set of tables and
 * columns. upsert_replicated_entity splits a payload into its own row, its child arrays and its
 * returns, and passes each row to upsert_replicated_row. That function looks up the table, finds
 * out whether the row is already stored, settles a document number if needed, then builds and runs
 * one INSERT or UPDATE. The lookup tables are constant, so the state that matters is the caller's
 * database connection, and a failure halfway leaves earlier rows written until the caller rolls
 * back.
 */
#include "lan_sync/replicated_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "common/sql_statements.hpp"
#include "lan_sync/document_numbers.hpp"

namespace vpos {

namespace {

using C = std::string_view;
// These lists decide what can be written: upsert_replicated_row walks the list rather than the
// keys of the incoming row, so a key that is not listed is dropped without an error. A new
// database column has to be added here before it replicates.
constexpr C kCategories[] = {"id", "name", "sort_order", "created_at", "updated_at", "deleted_at", "is_synced"};
constexpr C kEmployees[] = {
    "id",     "full_name",  "pin_hash",   "system_access", "access_policy", "denied_permissions", "role",
    "active", "created_at", "updated_at", "deleted_at",    "is_synced",     "customer_id"};
constexpr C kSuppliers[] = {"id",     "name",       "phone",      "address",    "notes",    "payment_terms_days",
                            "active", "created_at", "updated_at", "deleted_at", "is_synced"};
constexpr C kProducts[] = {"id",
                           "sku",
                           "barcode",
                           "scale_prefix",
                           "scale_code",
                           "title",
                           "category_id",
                           "cost_price",
                           "selling_price",
                           "tax_rate_bp",
                           "stock_qty_milli",
                           "stock_base_qty_milli",
                           "base_cost_price",
                           "low_stock_threshold",
                           "unit",
                           "is_scale_item",
                           "active",
                           "package_child_product_id",
                           "package_child_qty_milli",
                           "created_at",
                           "updated_at",
                           "deleted_at",
                           "is_synced"};
constexpr C kProductBarcodes[] = {"id", "product_id", "barcode", "created_at", "updated_at", "deleted_at", "is_synced"};
constexpr C kCustomers[] = {"id",    "name",       "phone",      "loyalty_points", "credit_limit", "balance",
                            "notes", "created_at", "updated_at", "deleted_at",     "is_synced"};
// Without an updated_at column there is nothing to compare ages by, so an incoming copy of a
// stored ledger row replaces it unconditionally. The same holds for cash_movements and
// stock_movements.
constexpr C kCustomerLedger[] = {"id",          "customer_id", "delta",      "kind",     "reference_id",
                                 "employee_id", "note",        "created_at", "is_synced"};
constexpr C kShifts[] = {"id",         "terminal_id",   "employee_id",   "opened_at",
                         "closed_at",  "opening_float", "expected_cash", "counted_cash",
                         "variance",   "status",        "x_report_json", "z_report_json",
                         "created_at", "updated_at",    "deleted_at",    "is_synced"};
constexpr C kCashMovements[] = {"id",           "shift_id",    "amount",     "kind",     "reason",
                                "reference_id", "employee_id", "created_at", "is_synced"};
constexpr C kSales[] = {"id",
                        "terminal_id",
                        "receipt_no",
                        "shift_id",
                        "employee_id",
                        "customer_id",
                        "subtotal",
                        "discount_total",
                        "tax_total",
                        "total",
                        "status",
                        "void_reason",
                        "voided_by",
                        "note",
                        "created_at",
                        "updated_at",
                        "deleted_at",
                        "is_synced",
                        "stock_posted",
                        "refund_of_sale_id",
                        "refund_reason",
                        "refunded_by"};
constexpr C kSaleItems[] = {
    "id",          "sale_id",    "product_id", "title_snapshot", "qty_milli", "unit_price",        "line_discount",
    "tax_rate_bp", "tax_amount", "line_total", "is_weight_line", "unit_cost", "return_of_item_id", "created_at",
    "updated_at",  "deleted_at", "is_synced"};
constexpr C kSalePayments[] = {"id",        "sale_id",    "method",     "amount",     "tendered", "change_given",
                               "reference", "created_at", "updated_at", "deleted_at", "is_synced"};
constexpr C kStockMovements[] = {"id",           "product_id",  "delta_milli", "reason",
                                 "reference_id", "employee_id", "created_at",  "is_synced"};
constexpr C kPurchases[] = {
    "id",     "purchase_no", "shift_id",    "employee_id", "supplier_name", "subtotal",   "total",
    "note",   "status",      "created_at",  "updated_at",  "deleted_at",    "is_synced",  "supplier_reference",
    "due_at", "supplier_id", "void_reason", "voided_by",   "archived_at",   "archived_by"};
constexpr C kPurchaseItems[] = {"id",         "purchase_id", "product_id", "title_snapshot", "qty_milli", "unit_cost",
                                "line_total", "created_at",  "updated_at", "deleted_at",     "is_synced"};
constexpr C kPurchaseReturns[] = {"id",    "return_no", "purchase_id", "shift_id",   "employee_id", "reason",
                                  "total", "status",    "created_at",  "updated_at", "deleted_at",  "is_synced"};
constexpr C kPurchaseReturnItems[] = {"id",         "return_id", "purchase_item_id", "product_id", "title_snapshot",
                                      "qty_milli",  "unit_cost", "line_total",       "created_at", "updated_at",
                                      "deleted_at", "is_synced"};
constexpr C kSupplierReturns[] = {
    "id",          "return_no", "supplier_id",        "supplier_name",   "terminal_id",     "shift_id",
    "employee_id", "reason",    "supplier_reference", "inventory_value", "supplier_credit", "status",
    "void_reason", "voided_by", "created_at",         "updated_at",      "deleted_at",      "is_synced"};
constexpr C kSupplierReturnItems[] = {"id",         "return_id",  "product_id", "title_snapshot",
                                      "unit",       "qty_milli",  "unit_cost",  "line_total",
                                      "created_at", "updated_at", "deleted_at", "is_synced"};
constexpr C kSupplierPayments[] = {"id",          "supplier_id", "amount",     "method",     "shift_id",
                                   "employee_id", "reference",   "note",       "status",     "void_reason",
                                   "voided_by",   "created_at",  "updated_at", "deleted_at", "is_synced"};
constexpr C kSupplierPaymentAllocations[] = {"id",         "payment_id", "purchase_id", "amount",
                                             "created_at", "updated_at", "deleted_at",  "is_synced"};

// The names are matched exactly, case included. A table missing here makes upsert_replicated_row
// fail with "Unsupported LAN sync table", so an entity or child list below may only name tables
// that have an entry.
const ReplicatedTable kTables[] = {
    {"categories", kCategories},
    {"employees", kEmployees},
    {"suppliers", kSuppliers},
    {"products", kProducts},
    {"product_barcodes", kProductBarcodes},
    {"customers", kCustomers},
    {"customer_ledger", kCustomerLedger},
    {"shifts", kShifts},
    {"cash_movements", kCashMovements},
    {"sales", kSales},
    {"sale_items", kSaleItems},
    {"sale_payments", kSalePayments},
    {"stock_movements", kStockMovements},
    {"purchases", kPurchases},
    {"purchase_items", kPurchaseItems},
    {"purchase_returns", kPurchaseReturns},
    {"purchase_return_items", kPurchaseReturnItems},
    {"supplier_returns", kSupplierReturns},
    {"supplier_return_items", kSupplierReturnItems},
    {"supplier_payments", kSupplierPayments},
    {"supplier_payment_allocations", kSupplierPaymentAllocations},
};

using Child = ReplicatedChildRows;
// The first text is the array's key in the payload and the second the table it fills; they differ
// where the payload uses a shorter name, as "ledger" does here.
constexpr Child kCustomerChildren[] = {{"ledger", "customer_ledger"}};
constexpr Child kShiftChildren[] = {{"cash_movements", "cash_movements"}};
constexpr Child kSaleChildren[] = {{"items", "sale_items"},
                                   {"payments", "sale_payments"},
                                   {"cash_movements", "cash_movements"},
                                   {"customer_ledger", "customer_ledger"}};
constexpr Child kPurchaseChildren[] = {{"items", "purchase_items"}, {"cash_movements", "cash_movements"}};
constexpr Child kSupplierPaymentChildren[] = {{"allocations", "supplier_payment_allocations"},
                                              {"cash_movements", "cash_movements"}};

using F = EntityFollowUp;
// The third value is overwrite_stock. It has an effect only for the products table, so false for
// "customer" changes nothing, while false for "product" keeps the stock quantities of a product
// already stored here. The two texts after the children name the tables for the payload's
// "returns"; empty ones make upsert_replicated_entity stop after the children.
const ReplicatedEntity kEntities[] = {
    {"category", "categories", true, {}, "", "", F::None},
    {"employee", "employees", true, {}, "", "", F::None},
    {"supplier", "suppliers", true, {}, "supplier_returns", "supplier_return_items", F::None},
    {"product", "products", false, {}, "", "", F::ProductBarcodes},
    {"customer", "customers", false, kCustomerChildren, "", "", F::CustomerBalance},
    {"shift", "shifts", true, kShiftChildren, "", "", F::None},
    {"sale", "sales", true, kSaleChildren, "", "", F::SaleCustomerBalance},
    {"purchase", "purchases", true, kPurchaseChildren, "purchase_returns", "purchase_return_items", F::None},
    {"supplier_payment", "supplier_payments", true, kSupplierPaymentChildren, "", "", F::None},
};

// An embedded double quote is doubled, as SQL requires inside a quoted identifier: a"b becomes
// "a""b".
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::span<const ReplicatedTable> replicated_table_columns() { return kTables; }

// The pointer refers to a static array, so it stays valid for the life of the program and the
// caller must not free it.
const ReplicatedTable* find_replicated_table(std::string_view name) {
  for (const ReplicatedTable& t : kTables)
    if (t.name == name) return &t;
  return nullptr;
}

const ReplicatedEntity* find_replicated_entity(std::string_view name) {
  for (const ReplicatedEntity& e : kEntities)
    if (e.name == name) return &e;
  return nullptr;
}

// The entity's own row goes first, and it also screens the payload: one that is not an object
// fails there, before any child is looked at. The first failing row ends the whole call, and the
// rows written before it stay in the open transaction.
Result<> upsert_replicated_entity(StatementCache& db, const ReplicatedEntity& entity, const json& payload) {
  if (auto r = upsert_replicated_row(db, entity.table, payload, entity.overwrite_stock); !r) return r;
  // A missing key and a value that is not an object both give null, which upsert_child_rows takes
  // as nothing to write. Optional arrays therefore need no check at the call sites.
  auto member = [](const json& object, std::string_view key) -> const json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  for (const ReplicatedChildRows& c : entity.children)
    if (auto r = upsert_child_rows(db, c.table, member(payload, c.member)); !r) return r;
  if (entity.return_table.empty()) return {};
  const json* returns = member(payload, "returns");
  if (!returns || !returns->is_array()) return {};
  for (const json& ret : *returns) {
    // The return's own row precedes its items, and a return element that is not an object is
    // refused here before its "items" are looked up.
    if (auto r = upsert_replicated_row(db, entity.return_table, ret, true); !r) return r;
    if (auto r = upsert_child_rows(db, entity.return_item_table, member(ret, "items")); !r) return r;
  }
  return {};
}

// On false nothing has been bound at this index, and the statement may already hold earlier
// values, so the caller has to reset it and give up on the row.
bool bind_json_value(Stmt& s, int index, const json& v) {
  switch (v.type()) {
    case json::value_t::null: s.bind(index, nullptr); return true;
    case json::value_t::boolean: s.bind(index, int64_t(v.get<bool>() ? 1 : 0)); return true;
    case json::value_t::number_integer: s.bind(index, v.get<int64_t>()); return true;
    case json::value_t::number_unsigned:
      // The JSON library keeps non-negative integers as unsigned when parsing, so ordinary
      // positive numbers arrive here. 9223372036854775807 passes and 9223372036854775808 is
      // refused, since the cast would turn it negative.
      if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
      s.bind(index, int64_t(v.get<uint64_t>()));
      return true;
    case json::value_t::number_float: {
      // An integer text beyond the unsigned 64-bit range reaches us as a
      // double; stored as REAL it would silently stand for another value.
      const double d = v.get<double>();
      // The limit is 2^63, which a double holds exactly. A real such as 1e18 is bound, while 1e19
      // and -1e19 are refused along with infinities and NaN.
      if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) return false;
      s.bind(index, d);
      return true;
    }
    case json::value_t::string: s.bind(index, v.get_ref<const std::string&>()); return true;
    default: s.bind(index, canonical_json(v)); return true;
  }
}

// Runs in four steps: check whether the id is stored, collect the listed columns present in the
// row, settle a shop-unique number, then build and run the statement. The number is settled before
// the SQL runs because the value bound may differ from the one received.
Result<> upsert_replicated_row(StatementCache& db, std::string_view table, const json& row, bool overwrite_stock) {
  const ReplicatedTable* t = find_replicated_table(table);
  if (!t) return fail("Unsupported LAN sync table: " + std::string(table));
  std::string name(table);
  if (!row.is_object()) return fail("Malformed " + name + " row in sync payload");

  bool exists = false;
  auto id = row.find("id");
  // An id that is not a text skips this lookup, so exists stays false and the row takes the INSERT
  // path.
  if (id != row.end() && id->is_string()) {
    VPOS_TRY_ASSIGN(auto found, sql_int(db, "Check " + name + " row",
                                        "SELECT EXISTS(SELECT 1 FROM " + quoted(table) + " WHERE id = $1)",
                                        id->get_ref<const std::string&>()));
    exists = found.value_or(0) != 0;
  }

  std::vector<std::string_view> cols;
  bool has_id = false, has_updated = false;
  for (std::string_view c : t->columns) {
    // A column absent from the row is left out of the statement: an update keeps the stored value
    // and an insert takes the column's default. An explicit null counts as present and is written
    // as NULL.
    if (!row.contains(c)) continue;
    // The two stock columns are dropped only for a product that is already stored. A product new
    // to this register takes the incoming quantities, because it has no local count to protect.
    if (table == "products" && !overwrite_stock && exists && (c == "stock_qty_milli" || c == "stock_base_qty_milli"))
      continue;
    cols.push_back(c);
    has_id |= c == "id";
    has_updated |= c == "updated_at";
  }
  if (!has_id) return fail(name + " sync row has no id");

  // A number another stored document holds is settled before the write, and
  // only when the row is going to be written at all: an older copy must not
  // move anything.
  json settled;
  // Points at the received row, or at the changed copy in settled. The copy is declared at this
  // level because the bind loop further down still reads through the pointer.
  const json* source = &row;
  if (auto column = shop_unique_number_column(table); column && id != row.end() && id->is_string() && cols.size() > 1) {
    auto number = row.find(*column);
    if (number != row.end() && number->is_number_integer()) {
      bool writes = true;
      // Asks in advance what the UPDATE's own age condition will decide, with the same >=, so
      // equal timestamps count as a write. A NULL on either side makes the comparison NULL: writes
      // becomes false here, and the UPDATE would match no row either. If the row is not stored, or
      // carries no updated_at, the write goes ahead without this question.
      if (exists && has_updated) {
        const std::string label = "Check " + name + " row";
        VPOS_TRY_ASSIGN(Stmt * newer,
                        sql_prepare(db, label, "SELECT $1 >= updated_at FROM " + quoted(table) + " WHERE id = $2"));
        if (!bind_json_value(*newer, 1, row.at("updated_at"))) {
          newer->reset();
          return fail("Apply " + name + " row: integer value of updated_at is outside the signed 64-bit range");
        }
        newer->bind(2, id->get_ref<const std::string&>());
        auto r = sql_step(*newer, label);
        writes = r && *r && !newer->is_null(0) && newer->int64(0) != 0;
        // The answer is read out before the reset, and the error is returned only after it, so the
        // statement is not left in mid-step on either path.
        newer->reset();
        if (!r) return std::unexpected(std::move(r).error());
      }
      // is_number_integer is true for unsigned values too, and get<int64_t> would wrap one above
      // the signed maximum. Such a number is not settled; it stays in the row, and bind_json_value
      // refuses it.
      const bool in_range = number->is_number_unsigned()
                                ? number->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                                : true;
      if (writes && in_range) {
        const int64_t wanted = number->get<int64_t>();
        VPOS_TRY_ASSIGN(auto placed, settle_document_number(db, table, id->get_ref<const std::string&>(), wanted));
        // The row is copied only when the number changes. If 41 was wanted and 42 was placed,
        // settled is the received row with 42 in that column, and the received JSON itself stays
        // untouched.
        if (placed != wanted) {
          settled = row;
          settled[std::string(*column)] = placed;
          source = &settled;
        }
      }
    }
  }

  // A stored row is changed with a plain UPDATE, not INSERT ... ON CONFLICT
  // DO UPDATE: SQLite runs the triggers of an upsert's update under the
  // upsert's own conflict mode, which would turn the stock triggers' INSERT
  // OR IGNORE into a failure for a product already marked for the tracker.
  std::string sql;
  // Entry i supplies the value for parameter i + 1. SQLite numbers $-style parameters by their
  // first appearance in the text, not by the digits in their names, so the SQL must introduce $1,
  // $2, $3 in rising order to match this list.
  std::vector<std::string_view> order;  // bind order
  bool has_assignments = cols.size() > 1;
  // Three statements are possible. A row with only an id gets INSERT OR IGNORE, which leaves a
  // stored row as it is; a new row gets a plain INSERT, so a constraint conflict shows up as an
  // error; a stored row with further columns gets the UPDATE.
  if (!has_assignments || !exists) {
    std::string list, values;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) {
        list += ", ";
        values += ", ";
      }
      list += quoted(cols[i]);
      values += "$" + std::to_string(i + 1);
    }
    sql = std::string(has_assignments ? "INSERT INTO " : "INSERT OR IGNORE INTO ") + quoted(table) + " (" + list +
          ") VALUES (" + values + ")";
    order = cols;
  } else {
    std::string assign;
    // For a stored category with id, name and updated_at, order becomes name, updated_at, id and
    // the text sets "name" = $1, "updated_at" = $2 where "id" = $3. The id goes last because it is
    // only the search key, never an assignment.
    for (std::string_view c : cols) {
      if (c == "id") continue;
      order.push_back(c);
      if (!assign.empty()) assign += ", ";
      assign += quoted(c) + " = $" + std::to_string(order.size());
    }
    order.push_back("id");
    sql = "UPDATE " + quoted(table) + " SET " + assign + " WHERE \"id\" = $" + std::to_string(order.size());
    if (has_updated) {
      // Reuses the parameter already assigned to updated_at, so the value is bound once. In the
      // category example u is 2 and the condition reads $2 >= "categories"."updated_at". An older
      // copy then matches no row, and the statement changes nothing.
      size_t u = std::find(order.begin(), order.end(), "updated_at") - order.begin() + 1;
      sql += " AND $" + std::to_string(u) + " >= " + quoted(table) + ".\"updated_at\"";
    }
  }
  const std::string label = "Apply " + name + " row";
  VPOS_TRY_ASSIGN(Stmt * stmt, sql_prepare(db, label, sql));
  // The columns in order were all found in the row earlier, so at() has a value for each of them.
  for (size_t i = 0; i < order.size(); ++i)
    if (!bind_json_value(*stmt, int(i + 1), source->at(std::string(order[i])))) {
      stmt->reset();
      return fail(label + ": integer value of " + std::string(order[i]) + " is outside the signed 64-bit range");
    }
  auto r = sql_run(*stmt, label);
  stmt->reset();
  return r;
}

// Stops at the first element that fails. An element that is not an object counts as a failure, so
// one malformed child makes the whole payload fail rather than being skipped.
Result<> upsert_child_rows(StatementCache& db, std::string_view table, const json* value) {
  if (!value || !value->is_array()) return {};
  for (const json& row : *value)
    if (auto r = upsert_replicated_row(db, table, row, true); !r) return r;
  return {};
}

}  // namespace vpos
