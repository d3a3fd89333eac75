// A shop with months of history, made fast, and the check that two
// registers hold the same replicated data.
//
// fill_long_history writes, in one transaction of set-based statements on
// the shop's real database file: a catalogue in categories with a barcode
// each, customers with a ledger entry each, a supplier with purchases, one
// closed shift, and `sales` completed sales of one line and one cash payment,
// each with its line's stock movement (every tenth with a cash movement),
// spread over time. The stock-movement trigger logs every movement as the shop's own
// event, as a real history does.
//
// first_difference compares every replicated table of two databases, row
// by row in id order and column by column over the replicated columns, and
// names the first difference ("" when none). is_synced is left out: it tells
// each register's own cloud push what it has sent, and a received stock
// movement is marked so. Rows whose id is in `own` are
// passed over on either side: a joining register's own rows (its first
// administrator) stay beside the host's, as nothing local is deleted.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/replicated_rows.hpp"

namespace vpos::testing {

inline void fill_long_history(sqlite3* db, const std::string& terminal, int sales, int products = 300) {
  const std::string S = std::to_string(sales), P = std::to_string(products);
  // Every row's time: a minute apart from 2025-01-01, as text in the shop's form.
  auto at = [](const char* minutes) {
    return std::string("strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || (") + minutes + ") || ' minutes')";
  };
  std::string sql =
      "PRAGMA cache_size = -65536;"  // the whole history in one transaction, without spilling it page by page
      "BEGIN;"
      "INSERT INTO employees(id, full_name, pin_hash, role, created_at, updated_at) VALUES "
      "('cashier-1', 'Cashier One', 'x', 'cashier', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z');"
      "INSERT INTO shifts(id, terminal_id, employee_id, opened_at, closed_at, opening_float, status, created_at, "
      "updated_at) VALUES ('shift-1', '" +
      terminal +
      "', 'cashier-1', '2025-01-01T00:00:00.000Z', "
      "'2025-06-01T00:00:00.000Z', 0, 'closed', '2025-01-01T00:00:00.000Z', '2025-06-01T00:00:00.000Z');"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19) "
      "INSERT INTO categories(id, name, sort_order, created_at, updated_at) "
      "SELECT printf('cat-%02d', i), 'Category ' || i, i, " +
      at("i") + ", " + at("i") +
      " FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      P +
      ") "
      "INSERT INTO products(id, sku, title, category_id, cost_price, selling_price, stock_qty_milli, "
      "stock_base_qty_milli, created_at, updated_at) SELECT printf('prod-%05d', i), printf('SKU-%05d', i), "
      "'منتج رقم ' || i, printf('cat-%02d', i % 20), 900, 1250, 1000000, 1000000, " +
      at("i") + ", " + at("i") +
      " FROM n;"
      "INSERT INTO product_barcodes(id, product_id, barcode, created_at, updated_at) "
      "SELECT 'bc-' || id, id, '622' || substr(id, 6), created_at, updated_at FROM products;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "INSERT INTO customers(id, name, phone, credit_limit, balance, created_at, updated_at) "
      "SELECT printf('cust-%03d', i), 'Customer ' || i, printf('0100%07d', i), 500000, -1000, " +
      at("i") + ", " + at("i") +
      " FROM n;"
      "INSERT INTO customer_ledger(id, customer_id, delta, kind, created_at) "
      "SELECT 'led-' || id, id, -1000, 'adjustment', created_at FROM customers;"
      "INSERT INTO suppliers(id, name, created_at, updated_at) VALUES "
      "('sup-1', 'Supplier', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z');"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
      "INSERT INTO purchases(id, purchase_no, shift_id, employee_id, supplier_name, supplier_id, subtotal, total, "
      "created_at, updated_at) SELECT printf('pur-%02d', i), i + 1, 'shift-1', 'cashier-1', 'Supplier', 'sup-1', "
      "90000, 90000, " +
      at("i") + ", " + at("i") +
      " FROM n;"
      "INSERT INTO purchase_items(id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, "
      "created_at, updated_at) SELECT 'pi-' || id, id, printf('prod-%05d', rowid), 'Product', 100000, 900, 90000, "
      "created_at, updated_at FROM purchases;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      S +
      ") "
      "INSERT INTO sales(id, terminal_id, receipt_no, shift_id, employee_id, subtotal, total, status, note, "
      "created_at, updated_at, stock_posted) SELECT printf('sale-%07d', i), '" +
      terminal +
      "', 1000001 + i, "
      "'shift-1', 'cashier-1', 1250 * (1 + i % 4), 1250 * (1 + i % 4), 'completed', "
      "CASE WHEN i % 50 = 0 THEN 'ملاحظة \"quoted\" \\ note' END, " +
      at("i") + ", " + at("i") +
      ", 1 FROM n;"
      "INSERT INTO sale_items(id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, "
      "unit_cost, created_at, updated_at) SELECT 'item-' || substr(id, 6), id, printf('prod-%05d', rowid % " +
      P +
      "), 'منتج', 1000 * (1 + rowid % 4), 1250, total, 900, created_at, updated_at FROM sales;"
      "INSERT INTO sale_payments(id, sale_id, method, amount, tendered, change_given, created_at, updated_at) "
      "SELECT 'pay-' || substr(id, 6), id, 'cash', total, total, 0, created_at, updated_at FROM sales;"
      "INSERT INTO cash_movements(id, shift_id, amount, kind, reference_id, employee_id, created_at) "
      "SELECT 'cash-' || substr(id, 6), 'shift-1', total, 'sale_cash', id, 'cashier-1', created_at FROM sales "
      "WHERE rowid % 10 = 0;"
      "INSERT INTO stock_movements(id, product_id, delta_milli, reason, reference_id, employee_id, created_at) "
      "SELECT 'move-' || substr(id, 6), product_id, -qty_milli, 'sale', sale_id, 'cashier-1', created_at "
      "FROM sale_items;"
      "UPDATE products SET stock_qty_milli = 1000000 - sold.qty, stock_base_qty_milli = 1000000 - sold.qty "
      "FROM (SELECT product_id, SUM(qty_milli) AS qty FROM sale_items GROUP BY product_id) AS sold "
      "WHERE sold.product_id = products.id;"
      "COMMIT;";
  if (auto r = sqlite_exec(db, sql); !r) throw std::runtime_error("fill_long_history: " + r.error().message);
}

inline std::string first_difference(sqlite3* a, sqlite3* b, const std::set<std::string>& own = {}) {
  for (std::string_view name : snapshot_import_order()) {
    const ReplicatedTable* table = find_replicated_table(name);
    if (!table) return "no replicated table " + std::string(name);
    std::vector<std::string_view> columns;
    for (std::string_view c : table->columns)
      if (c != "is_synced") columns.push_back(c);
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", \"" : "\"") + std::string(columns[i]) + "\"";
    sql += " FROM \"" + std::string(name) + "\" ORDER BY id";
    auto x = Stmt::prepare(a, sql);
    auto y = Stmt::prepare(b, sql);
    if (!x || !y) return std::string(name) + ": " + (x ? y.error().message : x.error().message);
    auto next = [&](Stmt& s) -> Result<bool> {
      while (true) {
        auto more = s.step();
        if (!more || !*more || !own.contains(s.text(0))) return more;
      }
    };
    for (int64_t row = 0;; ++row) {
      auto more_x = next(*x);
      auto more_y = next(*y);
      if (!more_x || !more_y) return std::string(name) + ": read failed";
      if (*more_x != *more_y) return std::string(name) + ": " + std::to_string(row) + " rows on one side only";
      if (!*more_x) break;
      for (int c = 0; c < int(columns.size()); ++c) {
        sqlite3_value* u = sqlite3_column_value(x->raw(), c);
        sqlite3_value* v = sqlite3_column_value(y->raw(), c);
        bool same = sqlite3_value_type(u) == sqlite3_value_type(v);
        if (same && sqlite3_value_type(u) != SQLITE_NULL) {
          auto* tu = reinterpret_cast<const char*>(sqlite3_value_text(u));
          auto* tv = reinterpret_cast<const char*>(sqlite3_value_text(v));
          same = std::string_view(tu, size_t(sqlite3_value_bytes(u))) ==
                 std::string_view(tv, size_t(sqlite3_value_bytes(v)));
        }
        if (!same)
          return std::string(name) + " row " + x->text(0) + " column " + std::string(columns[c]) + ": " + x->text(c) +
                 " / " + y->text(c);
      }
    }
  }
  return "";
}

}  // namespace vpos::testing
