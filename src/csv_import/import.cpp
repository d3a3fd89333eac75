// The products CSV import: one transaction, one savepoint per row, the state
// of every overwritten product kept before its first overwrite.
#include <map>

#include "common/csv.hpp"
#include "common/ids.hpp"
#include "common/sql_statements.hpp"
#include "csv_import/catalog_rows.hpp"
#include "csv_import/csv_import.hpp"
#include "csv_import/products_csv.hpp"
#include "negative_stock/negative_stock.hpp"

namespace vpos {

using namespace csv_detail;
using ordered_json = nlohmann::ordered_json;

namespace {

// A state that cannot be written as JSON ends the whole import.
constexpr const char* kSerializeFailure = "Serialize snapshot: ";

// A product row's values once its cells are read.
struct RowValues {
  std::string sku, title, unit;
  std::optional<std::string> barcode, scale_prefix, category;
  int64_t cost = 0, selling = 0, tax = 0, stock = 0, threshold = 0;
};

std::optional<std::string> non_empty(const std::string& cell) {
  return cell.empty() ? std::nullopt : std::optional<std::string>(cell);
}

// Cells to values, in the order of their checks; the first failure ends the
// row. Beyond the syntax, values the rest of the system refuses are refused
// here too, so an import cannot bring in a product that could then never be
// sold or edited: a tax rate outside 0 to 10,000 basis points (the sale writer
// refuses such a line) and a negative low-stock threshold.
Result<RowValues> read_row(const std::array<std::string, 11>& c) {
  RowValues v;
  if (c[kColSku].empty() || c[kColTitle].empty()) return fail("missing sku or title");
  v.sku = c[kColSku];
  v.title = c[kColTitle];
  auto cost = parse_decimal_scaled(c[kColCostPrice], 2);
  if (!cost) return std::unexpected(cost.error());
  auto selling = parse_decimal_scaled(c[kColSellingPrice], 2);
  if (!selling) return std::unexpected(selling.error());
  v.cost = *cost;
  v.selling = *selling;
  if (!c[kColTaxRateBp].empty()) {
    auto tax = parse_whole_number(c[kColTaxRateBp], "tax_rate_bp");
    if (!tax) return std::unexpected(tax.error());
    v.tax = *tax;
  }
  if (!c[kColStockQty].empty()) {
    auto stock = parse_decimal_scaled(c[kColStockQty], 3);
    if (!stock) return std::unexpected(stock.error());
    v.stock = *stock;
  }
  if (!c[kColLowStockThreshold].empty()) {
    auto threshold = parse_whole_number(c[kColLowStockThreshold], "low_stock_threshold");
    if (!threshold) return std::unexpected(threshold.error());
    v.threshold = *threshold;
  }
  v.unit = c[kColUnit].empty() ? "piece" : c[kColUnit];
  if (v.unit != "piece" && v.unit != "kg" && v.unit != "meter" && v.unit != "liter") return fail("Bad unit: " + v.unit);
  v.barcode = non_empty(c[kColBarcode]);
  v.scale_prefix = non_empty(c[kColScalePrefix]);
  v.category = non_empty(c[kColCategory]);
  if (v.tax < 0 || v.tax > 10000) return fail("Tax rate out of range: " + c[kColTaxRateBp]);
  if (v.threshold < 0) return fail("Negative low-stock threshold: " + c[kColLowStockThreshold]);
  return v;
}

// The id of the live category of that name, created (and queued) when there is none.
Result<std::string> category_id(StatementCache& sc, const std::string& name, const std::string& ts) {
  VPOS_TRY_ASSIGN(Stmt * find, sql_row(sc, "Category lookup",
                                       "SELECT id FROM categories WHERE name = ?1 AND deleted_at IS NULL", name));
  if (find) {
    std::string id = find->text(0);
    find->reset();
    return id;
  }
  std::string id = new_record_id();
  VPOS_TRY(sql_run(sc, "Category insert",
                   "INSERT INTO categories (id, name, sort_order, created_at, updated_at, is_synced) "
                   "VALUES (?1, ?2, 0, ?3, ?3, 0)",
                   id, name, ts));
  VPOS_TRY(queue_category(sc, id, ts));
  return id;
}

// The state of every product this import overwrote, before its first
// overwrite, as snapshot text; keyed by product id, the order of the snapshot.
struct KeptState {
  std::string sku;
  std::string json;
};
using KeptStates = std::map<std::string, KeptState>;

struct FoundProduct {
  std::string id;
  bool has_package_child = false;
  std::optional<KeptState> state;  // only when no state of the product is kept yet
};

Result<std::optional<FoundProduct>> find_by(StatementCache& sc, const char* label, const std::string& sql,
                                            const std::string& key, const KeptStates& kept) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_row(sc, label, sql, key));
  std::optional<FoundProduct> found;
  if (st) {
    found = FoundProduct{st->text(0), !st->is_null(15), std::nullopt};
    if (!kept.contains(found->id)) {
      try {
        found->state = KeptState{st->text(1), decode_product_row(*st).dump()};
      } catch (const std::exception& e) {
        return fail(std::string(kSerializeFailure) + e.what());
      }
    }
    st->reset();
  }
  return found;
}

// A weighed unit on a member of a packaging family would break every stock
// operation on the family (the product editor refuses it too).
Result<bool> in_packaging_family(StatementCache& sc, const FoundProduct& p) {
  if (p.has_package_child) return true;
  VPOS_TRY_ASSIGN(
      auto parent,
      sql_int(sc, "Lookup by sku",
              "SELECT 1 FROM products WHERE package_child_product_id = ?1 AND deleted_at IS NULL LIMIT 1", p.id));
  return parent.has_value();
}

struct RowOutcome {
  bool created = false;
  std::string product_id;
  std::optional<KeptState> previous;  // of a product overwritten for the first time
};

Result<RowOutcome> import_csv_row(StatementCache& sc, const std::array<std::string, 11>& cells,
                                  const KeptStates& kept) {
  VPOS_TRY_ASSIGN(auto v, read_row(cells));
  const std::string ts = now_rfc3339();

  std::optional<std::string> category;
  if (v.category) {
    VPOS_TRY_ASSIGN(auto id, category_id(sc, *v.category, ts));
    category = id;
  }

  static const std::string by_sku =
      std::string("SELECT ") + kSnapshotColumns + " FROM products WHERE sku = ?1 AND deleted_at IS NULL";
  static const std::string by_barcode =
      std::string("SELECT ") + kSnapshotColumns + " FROM products WHERE barcode = ?1 AND deleted_at IS NULL";
  auto found = find_by(sc, "Lookup by sku", by_sku, v.sku, kept);
  if (!found) return std::unexpected(found.error());
  if (!*found && v.barcode) {
    found = find_by(sc, "Lookup by barcode", by_barcode, *v.barcode, kept);
    if (!found) return std::unexpected(found.error());
  }
  const int64_t scale_item = v.scale_prefix ? 1 : 0;

  RowOutcome out;
  std::string product_id;
  if (!*found) {
    // Opening stock is set directly, without a movement; it may not be
    // negative (the product editor refuses that too).
    if (v.stock < 0) return fail("Negative opening stock: " + cells[kColStockQty]);
    product_id = new_record_id();
    VPOS_TRY(sql_run(sc, "Insert product",
                     "INSERT INTO products (id, sku, barcode, scale_prefix, title, category_id, cost_price, "
                     "selling_price, tax_rate_bp, stock_qty_milli, stock_base_qty_milli, base_cost_price, "
                     "low_stock_threshold, unit, is_scale_item, active, created_at, updated_at, is_synced) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?7, ?11, ?12, ?13, 1, ?14, ?14, 0)",
                     product_id, v.sku, v.barcode, v.scale_prefix, v.title, category, v.cost, v.selling, v.tax, v.stock,
                     v.threshold, v.unit, scale_item, ts));
    out.created = true;
  } else {
    FoundProduct& p = **found;
    if (v.unit != "piece") {
      VPOS_TRY_ASSIGN(auto family, in_packaging_family(sc, p));
      if (family) return fail("Packaged products must use the piece unit");
    }
    // The SKU, the stock, the packaging, the scale code and the active flag
    // stay as they are. The imported cost is the product's cost from now on:
    // a product that is not a package of another is its own base unit, so its
    // base cost (from which stock changes cost it again) is the same amount.
    // A package's base cost belongs to the unit it is made of and stays.
    VPOS_TRY(sql_run(sc, "Update product",
                     "UPDATE products SET barcode = ?1, scale_prefix = ?2, title = ?3, category_id = ?4, "
                     "cost_price = ?5, base_cost_price = CASE WHEN package_child_product_id IS NULL "
                     "THEN ?5 ELSE base_cost_price END, selling_price = ?6, tax_rate_bp = ?7, "
                     "low_stock_threshold = ?8, unit = ?9, is_scale_item = ?10, updated_at = ?11, "
                     "is_synced = 0 WHERE id = ?12",
                     v.barcode, v.scale_prefix, v.title, category, v.cost, v.selling, v.tax, v.threshold, v.unit,
                     scale_item, ts, p.id));
    product_id = p.id;
    out.previous = std::move(p.state);
  }
  VPOS_TRY(queue_product(sc, product_id, ts));
  out.product_id = product_id;
  return out;
}

}  // namespace

ordered_json import_summary_json(const ImportSummary& s) {
  ordered_json o = ordered_json::object();
  o["imported"] = s.imported;
  o["updated"] = s.updated;
  o["skipped"] = s.skipped;
  return o;
}

Result<ImportWithUndoResult> import_products_csv_file(sqlite3* db, const std::filesystem::path& csv_path,
                                                      const CsvSessionCheck& session, bool keep_snapshot) {
  auto reader = CsvReader::open(csv_path);
  if (!reader) return wrap("Open CSV", reader.error());
  auto header = reader->header();
  if (!header) return wrap("Read CSV header", header.error());
  VPOS_TRY(check_products_csv_header(*header));

  // Every row's savepoint journals the pages it changes: in memory rather
  // than in a temporary file (a write per page halves the speed). A large
  // catalogue's indexes outgrow the default page cache, which would then
  // spill to the log and read back in the middle of the transaction; the
  // connection lives for this command only.
  (void)sqlite_exec(db, "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536");
  if (auto r = sqlite_exec(db, "BEGIN IMMEDIATE"); !r) return wrap("Start CSV import transaction", r.error());
  ImportWithUndoResult result;
  Result<> outcome = [&]() -> Result<> {
    // Prepared once for the whole file; reset before the transaction ends.
    StatementCache sc(db);
    StatementCache::ResetGuard reset{sc};
    VPOS_TRY_ASSIGN(Stmt * savepoint, sql_prepare(sc, "Start CSV row", "SAVEPOINT csv_row"));
    VPOS_TRY_ASSIGN(Stmt * rollback, sql_prepare(sc, "Roll back CSV row", "ROLLBACK TO csv_row"));
    VPOS_TRY_ASSIGN(Stmt * release, sql_prepare(sc, "Finish CSV row", "RELEASE csv_row"));

    KeptStates kept;
    while (auto record = reader->next()) {
      VPOS_TRY(session());
      if (!*record) {
        // A file that breaks off is not imported in part: the rows after the
        // break are lost, and a shop must not take the rest for its catalogue.
        if (reader->broken()) return wrap("Read CSV", record->error());
        ++result.summary.skipped;
        continue;
      }
      savepoint->reset();
      VPOS_TRY(sql_run(*savepoint, "Start CSV row"));
      auto row = import_csv_row(sc, product_row_cells((*record)->fields), kept);
      if (!row && row.error().message.starts_with(kSerializeFailure)) return std::unexpected(row.error());
      if (!row) {
        // A full disk or an I/O error makes the engine end the transaction
        // itself, savepoint and all: every earlier row is gone too, so the
        // row's failure is the import's, and it names the cause.
        if (sqlite3_get_autocommit(db)) return std::unexpected(row.error());
        // The row's own failure is dropped: a skipped row is only counted.
        rollback->reset();
        VPOS_TRY(sql_run(*rollback, "Roll back CSV row"));
        ++result.summary.skipped;
      } else if (row->created) {
        ++result.summary.imported;
      } else {
        ++result.summary.updated;
        if (row->previous) kept.try_emplace(row->product_id, std::move(*row->previous));
      }
      release->reset();
      VPOS_TRY(sql_run(*release, "Finish CSV row"));
      VPOS_TRY(session());
    }

    // The states are compact JSON objects already: the array is their list.
    std::string snapshot = "[";
    for (auto& [id, state] : kept) {
      result.affected_skus.push_back(state.sku);
      if (snapshot.size() > 1) snapshot += ',';
      snapshot += state.json;
    }
    snapshot += ']';
    if (keep_snapshot) {
      result.snapshot_id = new_record_id();
      VPOS_TRY(sql_run(sc, "Store snapshot",
                       "INSERT INTO csv_import_snapshots (id, snapshot_json, created_at) VALUES (?1, ?2, ?3)",
                       result.snapshot_id, snapshot, now_rfc3339()));
      VPOS_TRY(session());
    }
    VPOS_TRY(recompute_negative_stock(sc));
    return session();
  }();
  VPOS_TRY(finish_transaction(db, outcome, "CSV import"));
  return result;
}

}  // namespace vpos
