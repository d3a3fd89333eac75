#include "csv_import/catalog_rows.hpp"

#include <chrono>

#include "common/sql_statements.hpp"
#include "common/sync_outbox.hpp"
#include "common/time.hpp"

namespace vpos::csv_detail {

namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json text_or_null(const Stmt& row, int col) {
  return row.is_null(col) ? ordered_json(nullptr) : ordered_json(row.text(col));
}
ordered_json int_or_null(const Stmt& row, int col) {
  return row.is_null(col) ? ordered_json(nullptr) : ordered_json(row.int64(col));
}

// The payloads as one compact object built by the database, members in
// ascending byte order like every outbox payload native code writes.
constexpr const char* kProductPayload =
    "SELECT json_object('active', active, 'barcode', barcode, 'base_cost_price', base_cost_price, "
    "'category_id', category_id, 'cost_price', cost_price, 'created_at', created_at, 'deleted_at', deleted_at, "
    "'id', id, 'is_scale_item', is_scale_item, 'is_synced', is_synced, 'low_stock_threshold', low_stock_threshold, "
    "'package_child_product_id', package_child_product_id, 'package_child_qty_milli', package_child_qty_milli, "
    "'scale_code', scale_code, 'scale_prefix', scale_prefix, 'selling_price', selling_price, 'sku', sku, "
    "'stock_base_qty_milli', stock_base_qty_milli, 'stock_qty_milli', stock_qty_milli, 'tax_rate_bp', tax_rate_bp, "
    "'title', title, 'unit', unit, 'updated_at', updated_at) FROM products WHERE id = ?1";
constexpr const char* kCategoryPayload =
    "SELECT json_object('created_at', created_at, 'deleted_at', deleted_at, 'id', id, 'is_synced', is_synced, "
    "'name', name, 'sort_order', sort_order, 'updated_at', updated_at) FROM categories WHERE id = ?1";

Result<> queue_row(StatementCache& sc, const char* sql, std::string_view entity, std::string_view id,
                   std::string_view stamp) {
  const std::string read_label = "Read imported " + std::string(entity) + " snapshot";
  VPOS_TRY_ASSIGN(Stmt * st, sql_row(sc, read_label, sql, id));
  if (!st) return fail(read_label + ": no row for " + std::string(id));
  std::string payload = st->text(0);
  st->reset();
  if (auto r = enqueue_outbox_upsert(sc, entity, id, payload, stamp); !r)
    return wrap("Queue " + std::string(entity) + " LAN sync", r.error());
  return {};
}

}  // namespace

ordered_json decode_product_row(const Stmt& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.text(0);
  o["sku"] = r.text(1);
  o["barcode"] = text_or_null(r, 2);
  o["scale_prefix"] = text_or_null(r, 3);
  o["title"] = r.text(4);
  o["category_id"] = text_or_null(r, 5);
  o["cost_price"] = r.int64(6);
  o["selling_price"] = r.int64(7);
  o["tax_rate_bp"] = r.int64(8);
  o["stock_qty_milli"] = r.int64(9);
  o["stock_base_qty_milli"] = r.int64(10);
  o["base_cost_price"] = r.int64(11);
  o["low_stock_threshold"] = r.int64(12);
  o["unit"] = r.text(13);
  o["is_scale_item"] = r.int64(14);
  o["package_child_product_id"] = text_or_null(r, 15);
  o["package_child_qty_milli"] = int_or_null(r, 16);
  o["active"] = r.int64(17);
  o["created_at"] = r.text(18);
  o["updated_at"] = r.text(19);
  o["is_synced"] = r.int64(20);
  o["deleted_at"] = text_or_null(r, 21);
  return o;
}

std::string now_rfc3339() { return format_rfc3339_offset(std::chrono::system_clock::now()); }

Result<> queue_product(StatementCache& sc, std::string_view product_id, std::string_view stamp) {
  return queue_row(sc, kProductPayload, "product", product_id, stamp);
}

Result<> queue_category(StatementCache& sc, std::string_view category_id, std::string_view stamp) {
  return queue_row(sc, kCategoryPayload, "category", category_id, stamp);
}

Result<> finish_transaction(sqlite3* db, const Result<>& outcome, std::string_view name) {
  const std::string n(name);
  std::optional<Error> failure;
  if (outcome) {
    if (auto c = sqlite_exec(db, "COMMIT"); c) return {};
    else failure = Error{"Commit " + n + ": " + c.error().message};
  } else {
    failure = outcome.error();
  }
  if (auto r = sqlite_exec(db, "ROLLBACK"); !r && sqlite3_get_autocommit(db) == 0)
    return fail(failure->message + "; roll back " + n + ": " + r.error().message);
  return std::unexpected(*failure);
}

}  // namespace vpos::csv_detail
