// What the import, the undo and the export share about catalogue rows: the
// undo snapshot of a product, the synchronisation payloads of the rows they
// write, the time stamp they write, and how their transaction ends.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"

namespace vpos::csv_detail {

// The 22 product columns of an undo snapshot (ProductSnapshot), in its
// field order; a SELECT list.
inline constexpr const char* kSnapshotColumns =
    "id, sku, barcode, scale_prefix, title, category_id, cost_price, selling_price, tax_rate_bp, "
    "stock_qty_milli, stock_base_qty_milli, base_cost_price, low_stock_threshold, unit, is_scale_item, "
    "package_child_product_id, package_child_qty_milli, active, created_at, updated_at, is_synced, deleted_at";

// A products row read with kSnapshotColumns, as its snapshot object.
nlohmann::ordered_json decode_product_row(const Stmt& row);

// UTC in RFC 3339 with the offset written +00:00 and as many fraction digits
// as the clock gives.
std::string now_rfc3339();

// Reads the product's (or category's) row as one JSON object built by the
// database and queues it in the outbox. Failures: "Read imported product
// snapshot: " / "Queue product LAN sync: " (and the same for category).
Result<> queue_product(StatementCache& sc, std::string_view product_id, std::string_view stamp);
Result<> queue_category(StatementCache& sc, std::string_view category_id, std::string_view stamp);

// Ends the transaction `name` ("CSV import", "CSV undo") opened on db: commits
// a successful result ("Commit <name>: " + cause, rolled back), rolls back a
// failed one; a failed rollback adds "; roll back <name>: " + its cause to the
// first failure.
Result<> finish_transaction(sqlite3* db, const Result<>& outcome, std::string_view name);

}  // namespace vpos::csv_detail
