// The migrated schema, table by table: the objects that exist, the columns of
// the tables the other modules write, the seed rows, and the constraints that
// refuse bad rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "migrations/db_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// Takes its argument by value, so the caller's list keeps its order. std::string compares byte by
// byte, which is also how SQLite orders text under its default BINARY collation, so a list sorted
// here lines up with the result of a query that ends in ORDER BY on the same strings.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// "name TYPE [NN] [PK] [=default]" per column, in column order.
std::vector<std::string> columns_of(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  // The table name is spliced into the SQL inside single quotes, so it must be a plain identifier;
  // the caller here passes the keys of its own map. Sorting by cid gives the declared column
  // order, which is part of what is compared.
  for (const std::string& row : rows_of(
           db, "SELECT name, type, \"notnull\", pk, dflt_value FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    // row: name|type|notnull|pk|default
    std::vector<std::string> f;
    size_t at = 0;
    // Cuts exactly four fields and leaves the rest of the row alone. For "active|INTEGER|1|0|1"
    // the bars are found at 6, 14, 16 and 18, giving "active", "INTEGER", "1" and "0", and at ends
    // on 19. The row must hold at least four bars, since a find that fails is not handled.
    for (int i = 0; i < 4; ++i) {
      size_t bar = row.find('|', at);
      f.push_back(row.substr(at, bar - at));
      at = bar + 1;
    }
    // The default comes last in the SELECT because it is the one field that is free SQL text.
    // Taking everything after the fourth bar keeps a default whole even if it contains a bar of
    // its own.
    std::string dflt = row.substr(at);
    std::string c = f[0] + " " + f[1];
    // Reports only a declared NOT NULL. SQLite does not add one to a TEXT primary key, which is
    // why the expected lists say "id TEXT PK" and not "id TEXT NN PK".
    if (f[2] == "1") c += " NN";
    // The pk field is 0 for an ordinary column and otherwise the column's position within the key,
    // counted from 1. Testing against "0" rather than for "1" also marks the second and later
    // columns of a composite key.
    if (f[3] != "0") c += " PK";
    // A column without a default comes back as the text NULL, so it gets no suffix. Other defaults
    // are shown as SQL source, with text literals still quoted: role access prints as ='role', and
    // a numeric default as =1. The row "active|INTEGER|1|0|1" ends up as "active INTEGER NN =1".
    if (dflt != "NULL") c += " =" + dflt;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Compares complete lists in both directions: an object the migrations no longer create fails the
// test, and so does a new one that nobody added here. A migration that adds a table, view, index
// or trigger needs its name put into the matching list.
TEST(Schema, HoldsExactlyTheExpectedObjects) {
  MigratedDb m;
  // Compared as it stands against a query sorted by name, so new entries must go in at their
  // byte-order position. The underscore sorts before lower-case letters, which puts
  // expense_attempts ahead of expenses.
  const std::vector<std::string> tables = {"_migrations",
                                           "active_cart_drafts",
                                           "analysis_irregular_sales",
                                           "audit_log",
                                           "cash_movements",
                                           "categories",
                                           "csv_import_snapshots",
                                           "customer_ledger",
                                           "customers",
                                           "employees",
                                           "expense_attempts",
                                           "expense_categories",
                                           "expense_category_attempts",
                                           "expenses",
                                           "held_sales",
                                           "lan_sync_events",
                                           "lan_sync_inbox",
                                           "lan_sync_invites",
                                           "lan_sync_pair_requests",
                                           "lan_sync_peers",
                                           "negative_stock_dirty",
                                           "negative_stock_episodes",
                                           "permissions",
                                           "product_barcodes",
                                           "products",
                                           "products_fts",
                                           "purchase_items",
                                           "purchase_return_items",
                                           "purchase_returns",
                                           "purchases",
                                           "receipt_print_jobs",
                                           "reorder_drafts",
                                           "sale_items",
                                           "sale_payments",
                                           "sales",
                                           "settings",
                                           "shifts",
                                           "stock_movements",
                                           "store_operations",
                                           "store_registers",
                                           "supplier_payment_allocations",
                                           "supplier_payments",
                                           "supplier_return_items",
                                           "supplier_returns",
                                           "suppliers",
                                           "sync_outbox",
                                           "unmatched_barcodes",
                                           "unposted_sale_demand"};
  // The first filter drops SQLite's own tables, such as the sqlite_sequence table that
  // AUTOINCREMENT brings with it. The second drops the shadow tables of the full-text index. In
  // LIKE an underscore stands for exactly one character, so 'products_fts_%' needs something after
  // "products_fts" and the virtual table itself stays in the result.
  EXPECT_EQ(rows_of(m.get(),
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                    "AND name NOT LIKE 'products_fts_%' ORDER BY name"),
            tables);
  EXPECT_EQ(rows_of(m.get(), "SELECT name FROM sqlite_master WHERE type = 'view' ORDER BY name"),
            (std::vector<std::string>{"analysis_irregular_sale_check", "effective_stock_balances"}));

  // Each entry pairs the table with the index, so an index that keeps its name but moves to
  // another table is noticed too. Only existence is checked here: columns, uniqueness and partial
  // conditions are not part of the string. ConstraintsAcceptAndRefuse exercises some of the unique
  // rules and ReadsOfASalesOwnRowsUseAnIndex some of the lookups.
  const std::vector<std::string> indexes = {
      "active_cart_drafts|idx_active_cart_drafts_updated",
      "cash_movements|idx_cash_moves_reference",
      "cash_movements|idx_cash_moves_shift",
      "customer_ledger|idx_ledger_customer",
      "customer_ledger|idx_ledger_customer_delta",
      "customer_ledger|idx_ledger_reference",
      "employees|idx_employees_customer",
      "expenses|idx_expenses_category_date",
      "expenses|idx_expenses_date",
      "lan_sync_events|idx_lan_sync_events_entity_record",
      "lan_sync_events|idx_lan_sync_events_origin",
      "lan_sync_pair_requests|idx_lan_sync_pair_requests_status",
      "negative_stock_episodes|idx_negative_stock_since",
      "product_barcodes|idx_product_barcodes_product",
      "products|idx_products_barcode",
      "products|idx_products_category",
      "products|idx_products_one_package_parent",
      "products|idx_products_package_child",
      "products|idx_products_scale",
      "products|idx_products_title",
      "purchase_items|idx_purchase_items_product",
      "purchase_items|idx_purchase_items_purchase",
      "purchase_return_items|idx_purchase_return_items_item",
      "purchase_return_items|idx_purchase_return_items_return",
      "purchase_returns|idx_purchase_returns_purchase",
      "purchase_returns|idx_purchase_returns_sync",
      "purchases|idx_purchases_archive",
      "purchases|idx_purchases_shift",
      "purchases|idx_purchases_supplier",
      "purchases|idx_purchases_supplier_id",
      "purchases|idx_purchases_sync",
      "receipt_print_jobs|idx_receipt_print_jobs_status",
      "reorder_drafts|idx_reorder_drafts_updated",
      "sale_items|idx_sale_items_return_of",
      "sale_items|idx_sale_items_sale",
      "sale_items|idx_sale_items_stock_product",
      "sale_payments|idx_payments_sale",
      "sales|idx_sales_created",
      "sales|idx_sales_receipt_terminal",
      "sales|idx_sales_refund_of",
      "sales|idx_sales_shift",
      "sales|idx_sales_stock_posting",
      "sales|idx_sales_stock_posting_returns",
      "sales|idx_sales_sync",
      "sales|idx_sales_unposted_stock",
      "shifts|idx_shifts_terminal_status",
      "stock_movements|idx_stock_moves_product",
      "store_operations|idx_store_operations_register",
      "store_registers|idx_store_registers_main",
      "supplier_payment_allocations|idx_supplier_payment_allocations_payment",
      "supplier_payment_allocations|idx_supplier_payment_allocations_purchase",
      "supplier_payments|idx_supplier_payments_supplier",
      "supplier_payments|idx_supplier_payments_sync",
      "supplier_return_items|idx_supplier_return_items_product",
      "supplier_return_items|idx_supplier_return_items_return",
      "supplier_returns|idx_supplier_returns_supplier",
      "supplier_returns|idx_supplier_returns_sync",
      "suppliers|idx_suppliers_active",
      "suppliers|idx_suppliers_sync",
      "sync_outbox|idx_outbox_entity",
      "unmatched_barcodes|idx_unmatched_barcodes_status_seen",
  };
  // Indexes that SQLite builds by itself for PRIMARY KEY and UNIQUE clauses are named
  // sqlite_autoindex_ and are left out, so a UNIQUE clause on a column adds nothing to this list.
  // Rows are sorted by table and then by index name, and the list above must follow the same
  // order.
  EXPECT_EQ(rows_of(m.get(),
                    "SELECT tbl_name || '|' || name FROM sqlite_master WHERE type = 'index' "
                    "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY tbl_name, name"),
            indexes);

  // Grouped by subject instead of alphabetically, since the comparison sorts it. These 31 names
  // are spelled out; the loop below appends the ones that follow a fixed pattern.
  std::vector<std::string> triggers = {"products|products_ai",
                                       "products|products_ad",
                                       "products|products_au",
                                       "sales|local_sale_receipt_job",
                                       "sales|cancel_voided_receipt_job",
                                       "sync_outbox|sync_outbox_lan_insert",
                                       "sync_outbox|sync_outbox_lan_update",
                                       "stock_movements|stock_movements_lan_insert",
                                       "products|negative_stock_product_insert",
                                       "products|negative_stock_product_delete",
                                       "products|negative_stock_product_update",
                                       "sale_items|negative_stock_item_insert",
                                       "sale_items|negative_stock_item_delete",
                                       "sale_items|negative_stock_item_update",
                                       "sales|negative_stock_sale_update",
                                       "sales|negative_stock_sale_delete",
                                       "sale_items|unposted_demand_item_insert",
                                       "sale_items|unposted_demand_item_delete",
                                       "sale_items|unposted_demand_item_update",
                                       "sales|unposted_demand_sale_update",
                                       "sales|unposted_demand_sale_insert",
                                       "sales|unposted_demand_sale_delete",
                                       "sales|analysis_irregular_sale_insert",
                                       "sales|analysis_irregular_sale_update",
                                       "sales|analysis_irregular_sale_delete",
                                       "sale_items|analysis_irregular_item_insert",
                                       "sale_items|analysis_irregular_item_update",
                                       "sale_items|analysis_irregular_item_delete",
                                       "sale_payments|analysis_irregular_payment_insert",
                                       "sale_payments|analysis_irregular_payment_update",
                                       "sale_payments|analysis_irregular_payment_delete"};
  // Each of these 14 tables carries one insert guard and one update guard, which adds 28 names and
  // brings the expected total to 59. A guard on a table outside this list fails the comparison
  // just as a missing one does.
  for (const char* t : {"products", "customers", "customer_ledger", "shifts", "cash_movements", "sales", "sale_items",
                        "sale_payments", "purchases", "purchase_items", "purchase_returns", "purchase_return_items",
                        "supplier_payments", "supplier_payment_allocations"}) {
    // For "products" this builds "products|financial_money_products_insert_guard". The table name
    // appears twice, once as the owner of the trigger and once within the trigger's name, so a
    // guard attached to the wrong table is caught.
    triggers.push_back(std::string(t) + "|financial_money_" + t + "_insert_guard");
    triggers.push_back(std::string(t) + "|financial_money_" + t + "_update_guard");
  }
  // ORDER BY 1 sorts on the joined "table|trigger" string, the same string that sorted() compares.
  // Sorting by the two columns separately could place rows differently when one table name is the
  // beginning of another, because the bar sorts after letters and underscores.
  EXPECT_EQ(rows_of(m.get(), "SELECT tbl_name || '|' || name FROM sqlite_master WHERE type = 'trigger' ORDER BY 1"),
            sorted(triggers));
}

// Pins name, type, nullability, key membership, default and position for the tables in the map.
// CHECK, UNIQUE and foreign key clauses do not appear in these strings; the two tests on
// constraints and deletes cover those that are checked.
TEST(Schema, KeyTablesHaveTheirColumnsInOrder) {
  MigratedDb m;
  // Order within each list matters, because statements that insert without naming columns depend
  // on it, as the insert into settings in SeededSettingsKeepValuesAPcAlreadyHad does. SQLite's ADD
  // COLUMN appends at the end, so a column added that way belongs last in its list, even after
  // bookkeeping columns such as is_synced.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"settings", {"key TEXT PK", "value TEXT NN"}},
      {"permissions", {"key TEXT PK", "min_role TEXT NN"}},
      {"employees",
       {"id TEXT PK", "full_name TEXT NN", "pin_hash TEXT NN", "role TEXT NN", "active INTEGER NN =1",
        "created_at TEXT NN", "updated_at TEXT NN", "deleted_at TEXT", "is_synced INTEGER NN =0", "customer_id TEXT",
        "system_access INTEGER NN =1", "access_policy TEXT NN ='role'", "denied_permissions TEXT NN ='[]'"}},
      {"customers",
       {"id TEXT PK", "name TEXT NN", "phone TEXT", "loyalty_points INTEGER NN =0", "credit_limit INTEGER NN =0",
        "balance INTEGER NN =0", "notes TEXT", "created_at TEXT NN", "updated_at TEXT NN", "deleted_at TEXT",
        "is_synced INTEGER NN =0"}},
      {"customer_ledger",
       {"id TEXT PK", "customer_id TEXT NN", "delta INTEGER NN", "kind TEXT NN", "reference_id TEXT",
        "employee_id TEXT", "note TEXT", "created_at TEXT NN", "is_synced INTEGER NN =0"}},
      {"products",
       {"id TEXT PK",
        "sku TEXT NN",
        "barcode TEXT",
        "scale_prefix TEXT",
        "title TEXT NN",
        "category_id TEXT",
        "cost_price INTEGER NN =0",
        "selling_price INTEGER NN =0",
        "tax_rate_bp INTEGER NN =0",
        "stock_qty_milli INTEGER NN =0",
        "low_stock_threshold INTEGER NN =0",
        "unit TEXT NN ='piece'",
        "is_scale_item INTEGER NN =0",
        "active INTEGER NN =1",
        "created_at TEXT NN",
        "updated_at TEXT NN",
        "deleted_at TEXT",
        "is_synced INTEGER NN =0",
        "scale_code TEXT",
        "stock_base_qty_milli INTEGER NN =0",
        "base_cost_price INTEGER NN =0",
        "package_child_product_id TEXT",
        "package_child_qty_milli INTEGER"}},
      {"shifts",
       {"id TEXT PK", "employee_id TEXT NN", "opened_at TEXT NN", "closed_at TEXT", "opening_float INTEGER NN",
        "expected_cash INTEGER", "counted_cash INTEGER", "variance INTEGER", "status TEXT NN ='open'",
        "x_report_json TEXT", "z_report_json TEXT", "created_at TEXT NN", "updated_at TEXT NN", "deleted_at TEXT",
        "is_synced INTEGER NN =0", "terminal_id TEXT NN ='legacy'"}},
      {"cash_movements",
       {"id TEXT PK", "shift_id TEXT NN", "amount INTEGER NN", "kind TEXT NN", "reason TEXT", "employee_id TEXT",
        "created_at TEXT NN", "is_synced INTEGER NN =0", "reference_id TEXT"}},
      {"sales",
       {"id TEXT PK",
        "receipt_no INTEGER NN",
        "shift_id TEXT NN",
        "employee_id TEXT NN",
        "customer_id TEXT",
        "subtotal INTEGER NN",
        "discount_total INTEGER NN =0",
        "tax_total INTEGER NN =0",
        "total INTEGER NN",
        "status TEXT NN ='completed'",
        "void_reason TEXT",
        "voided_by TEXT",
        "note TEXT",
        "created_at TEXT NN",
        "updated_at TEXT NN",
        "deleted_at TEXT",
        "is_synced INTEGER NN =0",
        "stock_posted INTEGER NN =0",
        "refund_of_sale_id TEXT",
        "refund_reason TEXT",
        "refunded_by TEXT",
        "terminal_id TEXT NN ='legacy'"}},
      {"sale_items",
       {"id TEXT PK", "sale_id TEXT NN", "product_id TEXT", "title_snapshot TEXT NN", "qty_milli INTEGER NN",
        "unit_price INTEGER NN", "line_discount INTEGER NN =0", "tax_rate_bp INTEGER NN =0", "tax_amount INTEGER NN =0",
        "line_total INTEGER NN", "is_weight_line INTEGER NN =0", "created_at TEXT NN", "updated_at TEXT NN",
        "deleted_at TEXT", "is_synced INTEGER NN =0", "return_of_item_id TEXT", "unit_cost INTEGER NN =0"}},
      {"sale_payments",
       {"id TEXT PK", "sale_id TEXT NN", "method TEXT NN", "amount INTEGER NN", "tendered INTEGER",
        "change_given INTEGER =0", "reference TEXT", "created_at TEXT NN", "updated_at TEXT NN", "deleted_at TEXT",
        "is_synced INTEGER NN =0"}},
      {"sync_outbox",
       {"id INTEGER PK", "entity TEXT NN", "record_id TEXT NN", "op TEXT NN", "payload TEXT NN",
        "attempts INTEGER NN =0", "last_error TEXT", "enqueued_at TEXT NN"}},
      {"lan_sync_events",
       {"seq INTEGER PK", "event_id TEXT NN", "origin_terminal_id TEXT NN", "entity TEXT NN", "record_id TEXT NN",
        "op TEXT NN", "payload TEXT NN", "created_at TEXT NN"}},
      {"store_registers",
       {"id TEXT PK", "device_id TEXT NN", "name TEXT NN", "terminal_code INTEGER NN", "credential_hash TEXT NN",
        "active INTEGER NN =1", "receipt_counter TEXT NN ='0'", "created_at TEXT NN", "updated_at TEXT NN",
        "printer_enabled INTEGER NN =0", "auto_print_receipt INTEGER NN =1", "is_main INTEGER NN =0"}},
      {"receipt_print_jobs",
       {"sale_id TEXT PK", "status TEXT NN ='pending'", "attempts INTEGER NN =0", "last_error TEXT",
        "created_at TEXT NN", "updated_at TEXT NN"}},
      {"supplier_returns",
       {"id TEXT PK", "return_no INTEGER NN", "supplier_id TEXT NN", "supplier_name TEXT NN", "terminal_id TEXT NN",
        "shift_id TEXT NN", "employee_id TEXT NN", "reason TEXT NN", "supplier_reference TEXT",
        "inventory_value INTEGER NN", "status TEXT NN ='completed'", "void_reason TEXT", "voided_by TEXT",
        "created_at TEXT NN", "updated_at TEXT NN", "deleted_at TEXT", "is_synced INTEGER NN =0",
        "supplier_credit INTEGER NN =0"}},
      {"expenses",
       {"id TEXT PK", "category_id TEXT NN", "amount INTEGER NN", "occurred_on TEXT NN", "description TEXT NN",
        "payee TEXT NN =''", "reference TEXT NN =''", "source TEXT NN", "shift_id TEXT", "employee_id TEXT NN",
        "request_json TEXT NN", "status TEXT NN ='recorded'", "void_reason TEXT", "voided_by TEXT",
        "created_at TEXT NN", "updated_at TEXT NN"}},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every table that differs, and
  // the streamed table name tells which one it was.
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns_of(m.get(), table), cols) << table;

  // The AUTOINCREMENT counters are the three the conventions name.
  for (const char* t : {"sync_outbox", "audit_log", "lan_sync_events"})
    EXPECT_EQ(count_rows(m.get(), std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + t +
                                      "' AND sql LIKE '%AUTOINCREMENT%'"),
              1)
        << t;
}

// Checks the rows a freshly migrated database holds before anything else writes to it. Each list
// is the full content of its table for the chosen columns, so an extra seed row fails as surely as
// a missing or altered one.
TEST(Schema, SeedRows) {
  MigratedDb m;
  // The query has no ORDER BY, so both sides are sorted before comparison and the expected entries
  // may stand in any order. A new permission key has to be added here together with its minimum
  // role.
  EXPECT_EQ(sorted(rows_of(m.get(), "SELECT key, min_role FROM permissions")),
            sorted({"void_item|supervisor",
                    "cart_discount|admin",
                    "line_discount|admin",
                    "price_override|supervisor",
                    "view_reports|manager",
                    "open_drawer|supervisor",
                    "manage_inventory|manager",
                    "close_shift|cashier",
                    "z_report|manager",
                    "manage_employees|admin",
                    "manage_customers|supervisor",
                    "refund_sale|cashier",
                    "manage_suppliers|manager",
                    "manage_supplier_payments|manager",
                    "manage_data|admin",
                    "view_admin_attention|admin",
                    "archive_sale|cashier",
                    "manage_product_lifecycle|admin",
                    "page_dashboard|manager",
                    "page_checkout|cashier",
                    "page_inventory|manager",
                    "page_inventory_workspace|manager",
                    "page_receive_stock|manager",
                    "page_reorder|manager",
                    "page_customers|cashier",
                    "page_reports|manager",
                    "page_shifts|cashier",
                    "page_attention|admin",
                    "page_settings|manager",
                    "page_expenses|admin",
                    "manage_expenses|admin"}));

  // Reads in rowid order, so the sequence of the seed rows is pinned as well as their content. The
  // ids are compared literally, which means the migration has to write constants and cannot
  // generate them per database. In these rows name_key is the name in lower case, while
  // builtin_key can be shorter: "Internet and phone" has the keys "internet and phone" and
  // "internet".
  EXPECT_EQ(rows_of(m.get(), "SELECT id, name, name_key, builtin_key FROM expense_categories ORDER BY rowid"),
            (std::vector<std::string>{
                "eb6db6e0-932b-517e-91bf-f584ec22fb1e|Electricity|electricity|electricity",
                "afc10595-ceff-53af-8097-5db12afe0f64|Water|water|water",
                "25b7672e-a30d-505d-a039-2b8c9e4280eb|Rent|rent|rent",
                "c0cace90-bd3e-5663-bad9-32c22cda78cf|Internet and phone|internet and phone|internet",
                "e0799bab-5dad-5bbd-bcd0-7a2bd7c230cf|Equipment|equipment|equipment",
                "ac5a3d1e-997c-553c-b3a1-8cf54d6809af|Repairs and replacements|repairs and replacements|repairs",
                "bac1cc32-c24d-5ee9-8e14-492c8946b655|Store supplies|store supplies|supplies",
                "cd0e1649-5dc6-5a97-bc5e-9dcbb399fdf1|Transport|transport|transport",
                "abc1b2e5-65dc-592b-a063-486a28b84bcd|Wages|wages|wages",
                "8695bea2-bb54-59ff-8226-231342745acc|Fees and licenses|fees and licenses|fees",
                "31e6ae9f-8354-5f83-9782-97473683cd16|Marketing|marketing|marketing",
                "ea09a21c-c6be-5010-9c6f-4fde80b5d8f6|Damaged goods|damaged goods|damage",
                "aef25e73-c887-59d6-8804-4651b21d1933|Other|other|other"}));
  // The time depends on when the migration ran, so only its shape can be checked: UTC with exactly
  // three decimals, such as 2026-01-01T09:30:00.000Z. GLOB is case-sensitive and must match the
  // whole value, so a missing Z or missing milliseconds fails. As the list above holds 13 rows, a
  // count of 13 means that all of them match.
  EXPECT_EQ(
      count_rows(m.get(),
                 "SELECT count(*) FROM expense_categories WHERE created_at GLOB "
                 "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
      13);

  // The complete set of settings on a new database. The next test runs the same query on a
  // database that already had some of these keys, and the differences between the two lists are
  // the values that were kept.
  EXPECT_EQ(rows_of(m.get(), "SELECT key, value FROM settings ORDER BY key"),
            (std::vector<std::string>{"allow_negative_stock|1", "lan_sync_pairing_until|", "lan_sync_role|undecided",
                                      "terminal_code|0", "terminal_hardware_uid|", "terminal_id|legacy"}));
}

// Takes one database through three growing sets of migrations and writes to it between them, which
// imitates an installation that was in use before the later seeds existed.
TEST(Schema, SeededSettingsKeepValuesAPcAlreadyHad) {
  // Terminal and LAN settings are seeded with INSERT OR IGNORE; the negative
  // stock switch is forced on by migration 38 whatever it was.
  TempDir dir;
  // The directory is declared before the connection. C++ destroys locals in reverse order, so the
  // connection is gone before the directory that holds its file.
  auto db = open_test_db(dir / "pos.db");
  // The settings table has to exist before the insert below, and one migration is enough for that.
  // ASSERT ends the test at once if a step fails, as the following statements would only report
  // errors caused by the missing schema.
  ASSERT_TRUE(run_migrations(db.get(), first_migrations(1)));
  // Presets three keys and leaves the others to the seeds, so the final list shows both outcomes
  // side by side: 'T-7', '3' and 'host' survive, while terminal_hardware_uid and
  // lan_sync_pairing_until are filled in.
  exec_ok(db.get(),
          "INSERT INTO settings VALUES ('terminal_id', 'T-7'), ('terminal_code', '3'), "
          "('lan_sync_role', 'host')");
  // Stops one migration short of the one that changes allow_negative_stock, so that its earlier
  // value can be observed.
  ASSERT_TRUE(run_migrations(db.get(), first_migrations(37)));
  // Without this check the 1 in the final list would prove little, since it could have been seeded
  // that way from the start. Seeing 0 here shows that a later migration changed an existing value.
  EXPECT_EQ(text_of(db.get(), "SELECT value FROM settings WHERE key = 'allow_negative_stock'"), "0");
  ASSERT_TRUE(run_migrations(db.get()));
  EXPECT_EQ(rows_of(db.get(), "SELECT key, value FROM settings ORDER BY key"),
            (std::vector<std::string>{"allow_negative_stock|1", "lan_sync_pairing_until|", "lan_sync_role|host",
                                      "terminal_code|3", "terminal_hardware_uid|", "terminal_id|T-7"}));
}

// Runs a table of statements against one database and compares each result with the refusal it
// should produce. Refused cases leave no trace, but accepted ones stay, so the cases build on each
// other and their order counts.
TEST(Schema, ConstraintsAcceptAndRefuse) {
  MigratedDb m;
  sqlite3* db = m.get();
  // Must run first: the cases refer to employee e1, customer c1, product p1 and shift s1 as
  // existing parents. The parents also give the UPDATE cases rows to work on, because a CHECK is
  // evaluated only for rows that are actually touched and an UPDATE of an empty table succeeds
  // whatever it sets.
  insert_basic_parents(db);
  // Supplier su1 is the parent of the supplier return cases and the row on which the payment terms
  // case is tried. Register r1 occupies terminal code 17, which is what the later case with a
  // second register of code 17 collides with, and it is the parent of the store operation cases.
  exec_ok(db,
          "INSERT INTO suppliers (id, name, created_at, updated_at) VALUES ('su1', 'Nile Foods', 't', 't');"
          "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, created_at, updated_at) "
          "VALUES ('r1', 'd1', 'Register 1', 17, 'h', 't', 't');");

  // One statement list and its expected outcome. The name is used only in failure output, and sql
  // may contain several statements separated by semicolons.
  struct Case {
    const char* name;
    std::string sql;
    // Matched as a substring, so it can be as loose or as exact as the case needs. "CHECK
    // constraint failed" accepts any CHECK on the table, whereas "UNIQUE constraint failed:
    // customers.phone" also fixes the column that was violated.
    std::string error;  // "" = accepted; otherwise a fragment of the refusal
  };
  // The values must follow this column order, ending with the terminal. Status is not among them,
  // so each sale starts with the default 'completed'. That is how sa4 gets in; the case after it
  // then tries to update that row to 'pending' and is refused.
  const std::string sale =
      "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, created_at, "
      "updated_at, terminal_id) VALUES ";
  // Shared by the cases on source and shift_id, which depend on each other: 'drawer' with shift s1
  // is accepted, 'drawer' with NULL is refused, and so is 'card' with s1.
  const std::string expense =
      "INSERT INTO expenses (id, category_id, amount, occurred_on, description, source, "
      "shift_id, employee_id, request_json, created_at, updated_at) VALUES ";
  // The id of the seeded Rent category, as listed in SeedRows. The SQL quotes are part of the
  // string, so it can be joined straight into a VALUES list. If it did not match a seeded row, the
  // accepted drawer expense would lack its parent category.
  const std::string rent = "'25b7672e-a30d-505d-a039-2b8c9e4280eb'";
  // Several cases need an earlier one. Linking e1 to c1 makes the second employee on c1 a
  // duplicate; that UPDATE has no WHERE, so it passes only while there is a single employee. Sale
  // sa1 takes receipt 1000001 on terminal 'a' before sa3 tries it again, and also serves the
  // voucher and print job cases. Supplier return sr1 does the same for sr3. Employees e3 and e4
  // show that a unique column accepts any number of NULLs. Put new cases after the rows they use,
  // with ids not yet taken.
  const std::vector<Case> cases = {
      // employees and access
      {"denied_permissions '[]'", "UPDATE employees SET denied_permissions = '[]'", ""},
      {"denied_permissions array", "UPDATE employees SET denied_permissions = '[\"page_reports\"]'", ""},
      {"denied_permissions object", "UPDATE employees SET denied_permissions = '{}'", "CHECK constraint failed"},
      {"denied_permissions not JSON", "UPDATE employees SET denied_permissions = 'page_reports'",
       "CHECK constraint failed"},
      {"system_access 2", "UPDATE employees SET system_access = 2", "CHECK constraint failed"},
      {"access_policy none", "UPDATE employees SET access_policy = 'none'", "CHECK constraint failed"},
      {"role owner", "UPDATE employees SET role = 'owner'", "CHECK constraint failed"},
      {"employee linked to a customer", "UPDATE employees SET customer_id = 'c1'", ""},
      {"second employee on the same customer",
       "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at, customer_id) "
       "VALUES ('e2', 'B', 'h', 'cashier', 't', 't', 'c1')",
       "UNIQUE constraint failed"},
      {"employees without customer",
       "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES "
       "('e3', 'C', 'h', 'cashier', 't', 't'), ('e4', 'D', 'h', 'cashier', 't', 't')",
       ""},
      // customers
      {"two customers without phone",
       "INSERT INTO customers (id, name, created_at, updated_at) VALUES ('c2', 'A', 't', 't'), ('c3', 'B', 't', 't')",
       ""},
      {"two customers with one phone",
       "INSERT INTO customers (id, name, phone, created_at, updated_at) VALUES ('c4', 'A', '0100', 't', 't'), "
       "('c5', 'B', '0100', 't', 't')",
       "UNIQUE constraint failed: customers.phone"},
      {"ledger row for an unknown customer",
       "INSERT INTO customer_ledger (id, customer_id, delta, kind, created_at) VALUES ('l1', 'nobody', 5, 'payment', "
       "'t')",
       "FOREIGN KEY constraint failed"},
      {"ledger kind refund",
       "INSERT INTO customer_ledger (id, customer_id, delta, kind, created_at) VALUES ('l2', 'c1', 5, 'refund', 't')",
       "CHECK constraint failed"},
      // catalog and stock
      {"stock movement purchase_return",
       "INSERT INTO stock_movements (id, product_id, delta_milli, reason, created_at) "
       "VALUES ('m1', 'p1', -1000, 'purchase_return', 't')",
       ""},
      {"stock movement supplier_return",
       "INSERT INTO stock_movements (id, product_id, delta_milli, reason, created_at) "
       "VALUES ('m2', 'p1', -1000, 'supplier_return', 't')",
       "CHECK constraint failed"},
      {"unit gram", "UPDATE products SET unit = 'gram'", "CHECK constraint failed"},
      {"scan_count 0",
       "INSERT INTO unmatched_barcodes (barcode, scan_count, first_seen_at, last_seen_at) VALUES ('123', 0, 't', 't')",
       "CHECK constraint failed"},
      {"extra barcode twice",
       "INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at) VALUES "
       "('b1', 'p1', '999', 't', 't'), ('b2', 'p1', '999', 't', 't')",
       "UNIQUE constraint failed: product_barcodes.barcode"},
      {"two live packages of one child",
       "INSERT INTO products (id, sku, title, created_at, updated_at, package_child_product_id, "
       "package_child_qty_milli) VALUES ('box1', 'B1', 'Box', 't', 't', 'p1', 12000), "
       "('box2', 'B2', 'Box', 't', 't', 'p1', 12000)",
       "UNIQUE constraint failed"},
      {"a deleted package leaves room for its replacement",
       "INSERT INTO products (id, sku, title, created_at, updated_at, package_child_product_id, "
       "package_child_qty_milli, deleted_at) VALUES ('box3', 'B3', 'Box', 't', 't', 'p1', 12000, 't'); "
       "INSERT INTO products (id, sku, title, created_at, updated_at, package_child_product_id, "
       "package_child_qty_milli) VALUES ('box4', 'B4', 'Box', 't', 't', 'p1', 12000)",
       ""},
      // sales and cash
      {"receipt 1000001 on two terminals",
       sale + "('sa1', 1000001, 's1', 'e1', 0, 0, 't', 't', 'a'), "
              "('sa2', 1000001, 's1', 'e1', 0, 0, 't', 't', 'b')",
       ""},
      {"receipt 1000001 twice on one terminal", sale + "('sa3', 1000001, 's1', 'e1', 0, 0, 't', 't', 'a')",
       "UNIQUE constraint failed"},
      {"sale status open", sale + "('sa4', 5, 's1', 'e1', 0, 0, 't', 't', 'a')",  // then bad status below
       ""},
      {"sale status pending", "UPDATE sales SET status = 'pending' WHERE id = 'sa4'", "CHECK constraint failed"},
      {"cash movement kind refund",
       "INSERT INTO cash_movements (id, shift_id, amount, kind, created_at) VALUES ('cm1', 's1', 5, 'refund', 't')",
       "CHECK constraint failed"},
      {"payment method voucher",
       "INSERT INTO sale_payments (id, sale_id, method, amount, created_at, updated_at) "
       "VALUES ('sp1', 'sa1', 'voucher', 0, 't', 't')",
       "CHECK constraint failed"},
      {"one draft per cashier and shift",
       "INSERT INTO active_cart_drafts (shift_id, employee_id, cart_json, updated_at) VALUES ('s1', 'e1', '{}', 't'), "
       "('s1', 'e1', '{}', 't')",
       "UNIQUE constraint failed"},
      {"shift status paused", "UPDATE shifts SET status = 'paused'", "CHECK constraint failed"},
      // purchasing
      {"purchase number twice",
       "INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_name, subtotal, total, created_at, "
       "updated_at) VALUES ('pu1', 1, 's1', 'e1', 'X', 0, 0, 't', 't'), ('pu2', 1, 's1', 'e1', 'Y', 0, 0, 't', 't')",
       "UNIQUE constraint failed: purchases.purchase_no"},
      {"purchase line quantity 0",
       "INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_name, subtotal, total, created_at, "
       "updated_at) VALUES ('pu3', 3, 's1', 'e1', 'X', 0, 0, 't', 't'); "
       "INSERT INTO purchase_items (id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, "
       "created_at, updated_at) VALUES ('pi1', 'pu3', 'p1', 'Rice', 0, 0, 0, 't', 't')",
       "CHECK constraint failed: qty_milli > 0"},
      {"payment terms negative", "UPDATE suppliers SET payment_terms_days = -1", "CHECK constraint failed"},
      {"supplier returns numbered 1 on two registers",
       "INSERT INTO supplier_returns (id, return_no, supplier_id, supplier_name, terminal_id, shift_id, employee_id, "
       "reason, inventory_value, created_at, updated_at) VALUES "
       "('sr1', 1, 'su1', 'Nile', 'a', 's1', 'e1', 'damaged', 0, 't', 't'), "
       "('sr2', 1, 'su1', 'Nile', 'b', 's1', 'e1', 'damaged', 0, 't', 't')",
       ""},
      {"supplier return numbered 1 twice on one register",
       "INSERT INTO supplier_returns (id, return_no, supplier_id, supplier_name, terminal_id, shift_id, employee_id, "
       "reason, inventory_value, created_at, updated_at) VALUES "
       "('sr3', 1, 'su1', 'Nile', 'a', 's1', 'e1', 'damaged', 0, 't', 't')",
       "UNIQUE constraint failed"},
      {"supplier return with a blank reason",
       "INSERT INTO supplier_returns (id, return_no, supplier_id, supplier_name, terminal_id, shift_id, employee_id, "
       "reason, inventory_value, created_at, updated_at) VALUES "
       "('sr4', 2, 'su1', 'Nile', 'a', 's1', 'e1', '   ', 0, 't', 't')",
       "CHECK constraint failed"},
      // synchronisation and store
      {"outbox entity supplier_payment",
       "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) "
       "VALUES ('supplier_payment', 'x', 'upsert', '{}', 't')",
       ""},
      {"outbox entity expense",
       "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) VALUES ('expense', 'x', 'upsert', '{}', "
       "'t')",
       "CHECK constraint failed"},
      {"outbox op merge",
       "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) VALUES ('sale', 'x', 'merge', '{}', 't')",
       "CHECK constraint failed"},
      {"LAN event of a stock movement",
       "INSERT INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, payload, created_at) "
       "VALUES ('e', 'T', 'stock_movement', 'r', 'upsert', '{}', 't')",
       ""},
      {"pair request status expired",
       "INSERT INTO lan_sync_pair_requests VALUES ('q', 'incoming', 'T', 'n', '', 's', '123456', 'expired', 't', 't')",
       "CHECK constraint failed"},
      {"second register with code 17",
       "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, created_at, updated_at) "
       "VALUES ('r2', 'd2', 'Register 2', 17, 'h', 't', 't')",
       "UNIQUE constraint failed: store_registers.terminal_code"},
      {"register code 0",
       "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, created_at, updated_at) "
       "VALUES ('r3', 'd3', 'Register 3', 0, 'h', 't', 't')",
       "CHECK constraint failed"},
      {"register code 10000",
       "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, created_at, updated_at) "
       "VALUES ('r4', 'd4', 'Register 4', 10000, 'h', 't', 't')",
       "CHECK constraint failed"},
      {"store operation canceled",
       "INSERT INTO store_operations (id, register_id, employee_id, command, request_json, result_json, status, "
       "created_at) VALUES ('o1', 'r1', 'e1', 'sales.voidSale', '{}', 'null', 'canceled', 't')",
       ""},
      {"store operation cancelled with two l",
       "INSERT INTO store_operations (id, register_id, employee_id, command, request_json, result_json, status, "
       "created_at) VALUES ('o2', 'r1', 'e1', 'sales.voidSale', '{}', 'null', 'cancelled', 't')",
       "CHECK constraint failed"},
      // expenses
      {"drawer expense with its shift",
       expense + "('x1', " + rent +
           ", 500, '2026-01-01', 'd', 'drawer', 's1', 'e1', "
           "'{}', 't', 't')",
       ""},
      {"drawer expense without a shift",
       expense + "('x2', " + rent +
           ", 500, '2026-01-01', 'd', 'drawer', NULL, "
           "'e1', '{}', 't', 't')",
       "CHECK constraint failed"},
      {"card expense naming a shift",
       expense + "('x3', " + rent +
           ", 500, '2026-01-01', 'd', 'card', 's1', 'e1', "
           "'{}', 't', 't')",
       "CHECK constraint failed"},
      {"expense source cheque",
       expense + "('x4', " + rent +
           ", 500, '2026-01-01', 'd', 'cheque', NULL, 'e1', '{}', "
           "'t', 't')",
       "CHECK constraint failed"},
      {"category RENT beside Rent",
       "INSERT INTO expense_categories (id, name, name_key, created_at) VALUES ('k1', 'RENT', 'rent', 't')",
       "UNIQUE constraint failed: expense_categories.name_key"},
      {"second expense attempt of one employee",
       "INSERT INTO expense_attempts VALUES ('e1', 'x10', '{}', 't'), ('e1', 'x11', '{}', 't')",
       "UNIQUE constraint failed"},
      {"print job status queued",
       "INSERT INTO receipt_print_jobs (sale_id, status, created_at, updated_at) VALUES ('sa1', 'queued', 't', 't')",
       "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure reported during this pass. Without it, the shared lines
    // below would not reveal which case went wrong.
    SCOPED_TRACE(c.name);
    // A refused case can still have done part of its work. In "purchase line quantity 0" the
    // insert of purchase pu3 succeeds and only the line after it fails, and SQLite undoes just the
    // failing statement. The savepoint allows the whole case to be taken back.
    exec_ok(db, "SAVEPOINT one_case");
    // An empty string means that everything ran without an error. The text is kept instead of a
    // yes or no so that the kind of refusal can be checked: a case that expects a CHECK must not
    // pass because of, say, a missing parent row.
    std::string err = exec_error(db, c.sql);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      // Keeps the rows of this case for those that follow. When no transaction is open around it,
      // releasing the outermost savepoint also commits.
      exec_ok(db, "RELEASE one_case");
    } else {
      // The fragment is not empty in this branch, so an accepted statement, whose error text is
      // empty, cannot match it. The message then prints "accepted" instead of a blank.
      EXPECT_NE(err.find(c.error), std::string::npos) << "got: " << (err.empty() ? "accepted" : err);
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE is needed to
      // close it; otherwise one more level would stay open with each refused case. It also runs if
      // the statement was wrongly accepted, so later cases do not meet its rows.
      exec_ok(db, "ROLLBACK TO one_case; RELEASE one_case");
    }
  }
}

// Follows one set of linked rows through a series of deletes and checks which of three things
// happens to the dependants: they go too, they lose the reference, or they block the delete.
// SQLite applies these rules only on a connection with foreign key enforcement switched on.
TEST(Schema, DeletesCascadeSetNullOrAreRefused) {
  MigratedDb m;
  sqlite3* db = m.get();
  insert_basic_parents(db);
  // The rows come in pairs so that each parent shows one behaviour. Sale sa1 has only a line and a
  // payment, while sa2 has a return, ret1, pointing at it. Product p1 has an extra barcode, while
  // p2 has a stock movement. Supplier su1 has a purchase, while su2 has a payment, which is
  // allocated to that purchase.
  exec_ok(db,
          "INSERT INTO suppliers (id, name, created_at, updated_at) VALUES ('su1', 'Nile', 't', 't'), "
          "('su2', 'Delta', 't', 't');"
          "INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_name, subtotal, total, created_at, "
          "updated_at, supplier_id) VALUES ('pu1', 1, 's1', 'e1', 'Nile', 0, 0, 't', 't', 'su1');"
          "INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at) "
          "VALUES ('b1', 'p1', '777', 't', 't');"
          "INSERT INTO products (id, sku, title, created_at, updated_at) VALUES ('p2', 'SKU2', 'Tea', 't', 't');"
          "INSERT INTO stock_movements (id, product_id, delta_milli, reason, created_at) "
          "VALUES ('m1', 'p2', 1000, 'manual_adjust', 't');"
          "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, created_at, updated_at) "
          "VALUES ('sa1', 1, 's1', 'e1', 100, 100, 't', 't'), ('sa2', 2, 's1', 'e1', 100, 100, 't', 't');"
          "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, "
          "created_at, updated_at) VALUES ('i1', 'sa1', 'p1', 'Rice', 1000, 100, 100, 't', 't');"
          "INSERT INTO sale_payments (id, sale_id, method, amount, created_at, updated_at) "
          "VALUES ('pay1', 'sa1', 'cash', 100, 't', 't');"
          "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, status, created_at, updated_at, "
          "refund_of_sale_id) VALUES ('ret1', 3, 's1', 'e1', -100, -100, 'refunded', 't', 't', 'sa2');"
          "INSERT INTO receipt_print_jobs (sale_id, created_at, updated_at) VALUES ('ret1', 't', 't');"
          "INSERT INTO supplier_payments (id, supplier_id, amount, method, employee_id, created_at, updated_at) "
          "VALUES ('spay', 'su2', 100, 'cash', 'e1', 't', 't');"
          "INSERT INTO supplier_payment_allocations (id, payment_id, purchase_id, amount, created_at, updated_at) "
          "VALUES ('al1', 'spay', 'pu1', 100, 't', 't');");

  // SET NULL: the product outlives its category and merely loses the reference. rows_of prints an
  // SQL NULL as the text "NULL", hence the quoted word in the comparison.
  exec_ok(db, "DELETE FROM categories WHERE id = 'cat1'");
  EXPECT_EQ(rows_of(db, "SELECT category_id FROM products WHERE id = 'p1'"), std::vector<std::string>{"NULL"});

  // CASCADE: line i1 and payment pay1 go with their sale. The counts cover the whole tables, so
  // they reach 0 only because no other sale here has lines or payments. This step comes before the
  // delete of p1 because i1 names that product.
  exec_ok(db, "DELETE FROM sales WHERE id = 'sa1'");
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM sale_items"), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM sale_payments"), 0);

  // CASCADE again: barcode 777 disappears with p1, its only owner in this data.
  exec_ok(db, "DELETE FROM products WHERE id = 'p1'");
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM product_barcodes"), 0);
  // Product p2 has a stock movement, and that history blocks the delete. Searching for "FOREIGN
  // KEY" makes sure that the refusal comes from the reference and not from some other error.
  EXPECT_NE(exec_error(db, "DELETE FROM products WHERE id = 'p2'").find("FOREIGN KEY"), std::string::npos);
  // Refused because ret1 names sa2 in refund_of_sale_id. A sale that has been returned cannot be
  // removed from under its return, unlike sa1, whose lines and payments simply went along.
  EXPECT_NE(exec_error(db, "DELETE FROM sales WHERE id = 'sa2'").find("FOREIGN KEY"), std::string::npos);
  // Refused because of the row in receipt_print_jobs, whose key is the sale id. Print jobs
  // therefore do not cascade the way lines and payments do.
  EXPECT_NE(exec_error(db, "DELETE FROM sales WHERE id = 'ret1'").find("FOREIGN KEY"), std::string::npos);

  // SET NULL: the purchase remains without a link to a supplier. Its supplier_name is a column of
  // its own, so the name on the purchase does not depend on the deleted row.
  exec_ok(db, "DELETE FROM suppliers WHERE id = 'su1'");
  EXPECT_EQ(rows_of(db, "SELECT supplier_id FROM purchases"), std::vector<std::string>{"NULL"});
  // A payment blocks the delete where a purchase did not: spay belongs to su2, and its reference
  // is neither cleared nor cascaded.
  EXPECT_NE(exec_error(db, "DELETE FROM suppliers WHERE id = 'su2'").find("FOREIGN KEY"), std::string::npos);
  // CASCADE from payment to allocation: al1 goes with spay. This has to come after the check on
  // su2, which needs the payment still in place to be refused.
  exec_ok(db, "DELETE FROM supplier_payments WHERE id = 'spay'");
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM supplier_payment_allocations"), 0);
}

TEST(Schema, ReadsOfASalesOwnRowsUseAnIndex) {
  // A sale's snapshot, void and return read these for one sale id; a scan
  // would cost a little more with every sale the shop has ever made.
  MigratedDb m;
  // The conditions should stay the same as in the real reads, including "deleted_at IS NULL".
  // SQLite uses a partial index only if the WHERE clause implies the condition of the index, so a
  // shortened query could get a different plan. The parameter ?1 needs no value, since the
  // statements are only explained and not run.
  const char* reads[] = {
      "SELECT id, shift_id, amount, kind, reason, reference_id, employee_id, created_at FROM cash_movements "
      "WHERE reference_id = ?1 ORDER BY created_at, id",
      "SELECT id, customer_id, delta, kind, reference_id, employee_id, note, created_at FROM customer_ledger "
      "WHERE reference_id = ?1 ORDER BY created_at, id",
      "SELECT delta FROM customer_ledger WHERE reference_id = ?1 AND kind = 'sale_charge'",
      "SELECT id FROM sale_items WHERE sale_id = ?1 AND deleted_at IS NULL ORDER BY created_at, id",
      "SELECT id FROM sale_payments WHERE sale_id = ?1 AND deleted_at IS NULL ORDER BY created_at, id",
  };
  for (const char* sql : reads) {
    std::string plan;
    // A plan has one row per step, so the rows are joined before searching. Empty tables are good
    // enough here: without ANALYZE statistics SQLite picks its plan from the schema and does not
    // look at how many rows there are.
    for (const std::string& row : rows_of(m.get(), std::string("EXPLAIN QUERY PLAN ") + sql)) plan += row + "\n";
    // A match looks like "SEARCH sale_items USING INDEX idx_sale_items_sale (sale_id=?)". The text
    // is taken literally: SQLite writes "USING COVERING INDEX" when an index holds all the columns
    // a query reads, and that does not contain this fragment. Widening an index to cover one of
    // these reads would therefore call for a change here as well.
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << sql << "\n" << plan;
    // Needed besides the check above, because SQLite can also report "SCAN ... USING INDEX" when
    // it walks an entire index in order, which still grows with the table. A separate sorting step
    // for the ORDER BY contains no SCAN and is allowed, as it handles only the rows already found
    // for the one sale.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n" << plan;
  }
}
