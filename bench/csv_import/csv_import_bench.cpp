// Speed of the products CSV import: a file of new products, then the same
// file again (every row overwrites its product), against the goal of at
// least 20,000 rows a second.
//
// The baseline writes what the import writes of each row, a product and its
// outbox row, with plain prepared statements in one transaction, on a fresh
// copy of the same database in the same run; the report gives the import's
// time as a ratio to it. Every row names one of 20 categories, so the import
// also looks categories up (and creates the 20). The commit is durable
// (synchronous FULL), as the programs run.
//
// Usage: bench_csv_import [rows] (default 50,000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_db.hpp"
#include "common/ids.hpp"
#include "common/sqlite.hpp"
#include "csv_import/csv_import.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::bench;
using Seconds = std::chrono::duration<double>;

namespace {

std::string row(int i, const char* suffix) {
  return "BENCH-" + std::to_string(i) + ",622" + std::to_string(1000000000 + i) + ",,Product " + std::to_string(i) +
         suffix + ",Category " + std::to_string(i % 20) + ",12.50,17.25,1400,24,5,piece\n";
}

// The baseline: the same product and outbox rows with plain prepared inserts.
double plain_inserts(sqlite3* db, int rows) {
  // Statement journals in memory and the page cache the import uses.
  must(sqlite_exec(db, "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536"), "cache");
  auto start = std::chrono::steady_clock::now();
  must(sqlite_exec(db, "BEGIN IMMEDIATE"), "begin");
  auto product =
      Stmt::prepare(db,
                    "INSERT INTO products (id, sku, barcode, title, category_id, cost_price, selling_price, "
                    "tax_rate_bp, stock_qty_milli, stock_base_qty_milli, base_cost_price, low_stock_threshold, "
                    "unit, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, 1250, 1725, 1400, 24000, "
                    "24000, 1250, 5, 'piece', ?5, ?5)");
  auto outbox = Stmt::prepare(db,
                              "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) "
                              "VALUES ('product', ?1, 'upsert', ?2, ?3)");
  if (!product || !outbox) std::exit(1);
  for (int i = 0; i < rows; ++i) {
    std::string id = new_record_id(), ts = "2026-01-01T00:00:00.000000+00:00";
    product->reset();
    product->bind_all(id, "PLAIN-" + std::to_string(i), "622" + std::to_string(1000000000 + i),
                      "Product " + std::to_string(i), ts);
    must(product->run(), "plain product");
    outbox->reset();
    outbox->bind_all(id, "{\"id\":\"" + id + "\",\"sku\":\"PLAIN-" + std::to_string(i) + "\"}", ts);
    must(outbox->run(), "plain outbox");
  }
  must(sqlite_exec(db, "COMMIT"), "commit");
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

double timed_import(sqlite3* db, const std::filesystem::path& file, int64_t expect_imported, int64_t expect_updated) {
  auto start = std::chrono::steady_clock::now();
  auto r = import_products_csv_file(
      db, file, [] { return Result<>(); }, true);
  double s = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!r || r->summary.imported != expect_imported || r->summary.updated != expect_updated) {
    std::fprintf(stderr, "import: %s\n", r ? "unexpected counts" : r.error().message.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 50000;
  testing::TempDir dir;
  std::string text =
      "sku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,"
      "unit\n";
  std::string updated = text;
  for (int i = 0; i < rows; ++i) {
    text += row(i, "");
    updated += row(i, " (new name)");
  }
  std::ofstream(dir / "new.csv") << text;
  std::ofstream(dir / "update.csv") << updated;

  auto db = open_bench_db(dir / "import.db");
  auto baseline_db = open_bench_db(dir / "plain.db");
  for (sqlite3* d : {db.get(), baseline_db.get()})
    if (!run_migrations(d)) return 1;

  double plain = plain_inserts(baseline_db.get(), rows);
  double create = timed_import(db.get(), dir / "new.csv", rows, 0);
  double overwrite = timed_import(db.get(), dir / "update.csv", 0, rows);
  std::printf("products CSV import, %d rows (goal: at least 20000 rows/s)\n", rows);
  std::printf("  plain prepared inserts (product + outbox row): %8.3f s  %8.0f rows/s\n", plain, rows / plain);
  std::printf("  import, new products:                        %8.3f s  %8.0f rows/s  %.2fx plain\n", create,
              rows / create, create / plain);
  std::printf("  import, every row overwrites its product:    %8.3f s  %8.0f rows/s  %.2fx plain\n", overwrite,
              rows / overwrite, overwrite / plain);
  return 0;
}
