// The products CSV preview: what an import of the file would do, row by row,
// without writing anything. Only the SKU and the title decide a row here;
// money, quantities, units and barcodes are left to the import.
#include "common/csv.hpp"
#include "csv_import/csv_import.hpp"
#include "csv_import/products_csv.hpp"

namespace vpos {

using ordered_json = nlohmann::ordered_json;

namespace {

ordered_json text_or_null(const std::string& cell) { return cell.empty() ? ordered_json(nullptr) : ordered_json(cell); }

ordered_json preview_row(const std::array<std::string, 11>& c, const char* disposition, const char* error) {
  ordered_json row = ordered_json::object();
  row["sku"] = c[kColSku];
  row["title"] = c[kColTitle];
  row["barcode"] = text_or_null(c[kColBarcode]);
  row["category"] = text_or_null(c[kColCategory]);
  row["cost_price"] = c[kColCostPrice];
  row["selling_price"] = c[kColSellingPrice];
  row["stock_qty"] = c[kColStockQty];
  row["unit"] = c[kColUnit];
  row["disposition"] = disposition;
  row["error"] = error ? ordered_json(error) : ordered_json(nullptr);
  return row;
}

}  // namespace

Result<ordered_json> preview_products_csv_file(sqlite3* db, const std::filesystem::path& csv_path) {
  auto reader = CsvReader::open(csv_path);
  if (!reader) return wrap("Open CSV", reader.error());
  auto header = reader->header();
  if (!header) return wrap("Read CSV header", header.error());
  VPOS_TRY(check_products_csv_header(*header));

  auto lookup = Stmt::prepare(db, "SELECT id FROM products WHERE sku = $1 AND deleted_at IS NULL");
  if (!lookup) return wrap("Lookup by sku", lookup.error());
  ordered_json rows = ordered_json::array();
  int64_t new_count = 0, update_count = 0, skip_count = 0;
  while (auto record = reader->next()) {
    if (!*record) {
      // As the import refuses a file that breaks off, so does its preview.
      if (reader->broken()) return wrap("Read CSV", record->error());
      rows.push_back(preview_row({}, "skip", "CSV parse error"));
      ++skip_count;
      continue;
    }
    auto cells = product_row_cells((*record)->fields);
    if (cells[kColSku].empty() || cells[kColTitle].empty()) {
      rows.push_back(preview_row(cells, "skip", "Missing sku or title"));
      ++skip_count;
      continue;
    }
    lookup->reset();
    lookup->bind(1, cells[kColSku]);
    auto found = lookup->step();
    if (!found) return wrap("Lookup by sku", found.error());
    rows.push_back(preview_row(cells, *found ? "update" : "new", nullptr));
    ++(*found ? update_count : new_count);
  }

  ordered_json result = ordered_json::object();
  result["rows"] = std::move(rows);
  result["new_count"] = new_count;
  result["update_count"] = update_count;
  result["skip_count"] = skip_count;
  result["total_count"] = new_count + update_count + skip_count;
  return result;
}

}  // namespace vpos
