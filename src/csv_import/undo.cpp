// Undo of a products CSV import: every product the import overwrote gets its
// catalogue fields back from the snapshot, then the snapshot is deleted, all
// in one transaction.
#include "common/sql_statements.hpp"
#include "csv_import/catalog_rows.hpp"
#include "csv_import/csv_import.hpp"
#include "negative_stock/negative_stock.hpp"

namespace vpos {

using namespace csv_detail;

namespace {

// The restored fields of one ProductSnapshot. Fields that cannot be null must
// be present; a field that may be null may also be missing.
struct Restore {
  // The id and the SKU only find the product again; the undo writes neither of them.
  std::string id, sku, title, unit;
  std::optional<std::string> barcode, scale_prefix, category_id;
  int64_t cost_price = 0, base_cost_price = 0, selling_price = 0, tax_rate_bp = 0, low_stock_threshold = 0,
          is_scale_item = 0;
};

// A missing key, a null and a value of another type all fail alike. The index in the message
// counts from 0.
Result<std::string> text_field(const json& o, const char* key, size_t index) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string())
    return fail("snapshot " + std::to_string(index) + ": the field " + key + " must be text");
  return it->get<std::string>();
}

// A missing key and a null both give an empty optional; only a value of another type is an error.
Result<std::optional<std::string>> nullable_text(const json& o, const char* key, size_t index) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail("snapshot " + std::to_string(index) + ": the field " + key + " must be text or null");
  return std::optional<std::string>(it->get<std::string>());
}

// A number with a fraction part or exponent, even 12.0, is a float to the JSON library and is
// refused, as are true and false.
Result<int64_t> integer_field(const json& o, const char* key, size_t index) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer())
    return fail("snapshot " + std::to_string(index) + ": the field " + key + " must be an integer");
  return it->get<int64_t>();
}

Result<std::optional<int64_t>> nullable_integer(const json& o, const char* key, size_t index) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<int64_t>();
  if (!it->is_number_integer())
    return fail("snapshot " + std::to_string(index) + ": the field " + key + " must be an integer or null");
  return std::optional<int64_t>(it->get<int64_t>());
}

// The whole array is decoded before anything is restored: a snapshot that
// does not decode restores nothing.
Result<std::vector<Restore>> decode_snapshot(const std::string& text) {
  json array;
  try {
    // The library throws on malformed text. It is caught here because the caller has a transaction
    // open, and an exception would skip the finish_transaction that ends it.
    array = json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!array.is_array()) return fail("the snapshot is not an array");
  // An empty array is valid: nothing is restored, the snapshot is still deleted and the undo
  // returns 0.
  std::vector<Restore> out;
  for (size_t i = 0; i < array.size(); ++i) {
    const json& o = array[i];
    if (!o.is_object()) return fail("snapshot " + std::to_string(i) + " is not an object");
    Restore r;
    VPOS_TRY_ASSIGN(r.id, text_field(o, "id", i));
    VPOS_TRY_ASSIGN(r.sku, text_field(o, "sku", i));
    VPOS_TRY_ASSIGN(r.barcode, nullable_text(o, "barcode", i));
    VPOS_TRY_ASSIGN(r.scale_prefix, nullable_text(o, "scale_prefix", i));
    VPOS_TRY_ASSIGN(r.title, text_field(o, "title", i));
    VPOS_TRY_ASSIGN(r.category_id, nullable_text(o, "category_id", i));
    VPOS_TRY_ASSIGN(r.cost_price, integer_field(o, "cost_price", i));
    VPOS_TRY_ASSIGN(r.base_cost_price, integer_field(o, "base_cost_price", i));
    VPOS_TRY_ASSIGN(r.selling_price, integer_field(o, "selling_price", i));
    VPOS_TRY_ASSIGN(r.tax_rate_bp, integer_field(o, "tax_rate_bp", i));
    VPOS_TRY_ASSIGN(r.low_stock_threshold, integer_field(o, "low_stock_threshold", i));
    VPOS_TRY_ASSIGN(r.unit, text_field(o, "unit", i));
    VPOS_TRY_ASSIGN(r.is_scale_item, integer_field(o, "is_scale_item", i));
    // The fields the undo does not restore must still be well formed.
    [[maybe_unused]] int64_t ignored = 0;
    // These only receive the checked values; each is overwritten by the next check and none
    // reaches the Restore.
    std::optional<int64_t> maybe;
    std::string text;
    std::optional<std::string> maybe_text;
    // Checked for presence and type only. The update leaves stock and the active flag alone, so
    // stock changes made since the import are kept.
    for (const char* key : {"stock_qty_milli", "stock_base_qty_milli", "active", "is_synced"}) {
      VPOS_TRY_ASSIGN(ignored, integer_field(o, key, i));
    }
    VPOS_TRY_ASSIGN(maybe, nullable_integer(o, "package_child_qty_milli", i));
    VPOS_TRY_ASSIGN(maybe_text, nullable_text(o, "package_child_product_id", i));
    VPOS_TRY_ASSIGN(text, text_field(o, "created_at", i));
    VPOS_TRY_ASSIGN(text, text_field(o, "updated_at", i));
    VPOS_TRY_ASSIGN(maybe_text, nullable_text(o, "deleted_at", i));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Returns the number of products restored. Products and categories the import created are not in
// the snapshot, so they stay.
Result<int64_t> undo_products_csv_snapshot(sqlite3* db, const std::string& snapshot_id,
                                           const CsvSessionCheck& session) {
  // Takes the write lock before the snapshot is read, so no other connection can change a product
  // between that read and the updates. A failure here returns directly, as there is no transaction
  // to finish yet.
  if (auto r = sqlite_exec(db, "BEGIN IMMEDIATE"); !r) return wrap("Start CSV undo transaction", r.error());
  int64_t restored = 0;
  // The early returns of the VPOS_TRY lines leave only this lambda, so each failure inside still
  // reaches finish_transaction below.
  Result<> outcome = [&]() -> Result<> {
    StatementCache sc(db);
    StatementCache::ResetGuard reset{sc};
    VPOS_TRY_ASSIGN(Stmt * read, sql_row(sc, "Retrieve snapshot",
                                         "SELECT snapshot_json FROM csv_import_snapshots WHERE id = ?1", snapshot_id));
    if (!read) return fail("Snapshot not found: " + snapshot_id);
    auto snapshots = decode_snapshot(read->text(0));
    // Ends the read before the updates start, and before the decoding result is looked at, so it
    // happens on failure too.
    read->reset();
    if (!snapshots) return wrap("Deserialize snapshot", snapshots.error());

    for (const Restore& s : *snapshots) {
      // Asked again before each product, so a session that ends midway stops the undo with its
      // error.
      VPOS_TRY(session());
      const std::string ts = now_rfc3339();
      // Arguments go by number, not by place in the text: ?14, the base cost, comes last in the
      // list. It is written for packages as well, whose base cost the import had left as it was.
      VPOS_TRY(
          sql_run(sc, "Undo update",
                  "UPDATE products SET barcode = ?1, scale_prefix = ?2, title = ?3, category_id = ?4, cost_price = "
                  "?5, selling_price = ?6, tax_rate_bp = ?7, low_stock_threshold = ?8, unit = ?9, is_scale_item = "
                  "?10, updated_at = ?11, is_synced = 0, base_cost_price = ?14 WHERE id = ?12 AND sku = ?13 AND "
                  "deleted_at IS NULL",
                  s.barcode, s.scale_prefix, s.title, s.category_id, s.cost_price, s.selling_price, s.tax_rate_bp,
                  s.low_stock_threshold, s.unit, s.is_scale_item, ts, s.id, s.sku, s.base_cost_price));
      // Must directly follow the update, because sqlite3_changes reports the latest write and
      // queue_product may make its own. It counts matched rows even if no value differs, so 0
      // means the product is deleted, gone or has another SKU. One such product fails the whole
      // undo.
      if (sqlite3_changes(db) != 1) return fail("Product was removed or replaced since import: " + s.sku);
      VPOS_TRY(queue_product(sc, s.id, ts));
      ++restored;
    }

    // In the same transaction as the updates, so a snapshot is used up exactly when its products
    // are restored; a second undo with this id fails with "Snapshot not found".
    VPOS_TRY(sql_run(sc, "Delete snapshot", "DELETE FROM csv_import_snapshots WHERE id = ?1", snapshot_id));
    VPOS_TRY(session());
    VPOS_TRY(recompute_negative_stock(sc));
    return session();
  }();
  // The count is returned only once the transaction has finished without error.
  VPOS_TRY(finish_transaction(db, outcome, "CSV undo"));
  return restored;
}

}  // namespace vpos
