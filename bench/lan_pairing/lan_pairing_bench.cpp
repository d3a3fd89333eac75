// Cost of the pairing snapshot, and how large a shop fits in one frame.
//
// A generated shop (products, customers, closed sales of 3 lines and 1
// payment with their stock movements) is snapshotted with build_lan_snapshot,
// sealed with encode_encrypted_frame, checked against the frame limit, then
// opened and imported into an empty database with import_lan_snapshot. The
// baseline reads the same rows with plain SELECTs and inserts them into
// another empty database with plain prepared inserts. The ratio is ours over
// the baseline. It then reports the sealed size per sale, and so how many
// sales fit the 32 MiB frame.
//
// Usage: bench_lan_pairing [sales] (default 5000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/pairing_answers.hpp"
#include "lan_sync/wire.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using Sec = std::chrono::duration<double>;

namespace {

void must(const Result<>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

SqliteDb empty_shop(const std::filesystem::path& path) {
  auto db = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  must(sqlite_exec(db->get(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"), "pragmas");
  auto m = run_migrations(db->get());
  if (!m) must(std::unexpected(m.error()), "migrate");
  must(sqlite_exec(db->get(), "UPDATE settings SET value = 'joiner' WHERE key = 'terminal_id'"), "id");
  return std::move(*db);
}

void generate(sqlite3* db, int sales) {
  must(sqlite_exec(db, "UPDATE settings SET value = 'host' WHERE key = 'terminal_id'; BEGIN;"
                       "INSERT INTO employees(id, full_name, pin_hash, role, created_at, updated_at) VALUES "
                       "('e', 'E', 'x', 'admin', 't', 't');"
                       "INSERT INTO shifts(id, terminal_id, employee_id, opened_at, opening_float, status, created_at, "
                       "updated_at) VALUES ('sh', 'host', 'e', 't', 0, 'closed', 't', 't')"),
       "seed");
  StatementCache c(db);
  auto run = [&](const char* sql, auto... v) {
    auto s = c.get(sql);
    if (!s) must(std::unexpected(s.error()), sql);
    (*s)->bind_all(v...);
    must((*s)->run(), sql);
  };
  for (int p = 0; p < 2000; ++p)
    run("INSERT INTO products(id, sku, title, selling_price, stock_qty_milli, stock_base_qty_milli, created_at, "
        "updated_at) VALUES ($1, $2, $3, 1250, 100000, 100000, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        "p" + std::to_string(p), "sku-" + std::to_string(p), "Product number " + std::to_string(p));
  for (int i = 0; i < sales; ++i) {
    std::string s = "0190aaaa-0000-7000-8000-" + std::to_string(100000000000LL + i);
    run("INSERT INTO sales(id, terminal_id, receipt_no, shift_id, employee_id, subtotal, discount_total, tax_total, "
        "total, status, created_at, updated_at, stock_posted) VALUES ($1, 'host', $2, 'sh', 'e', 3750, 0, 0, 3750, "
        "'completed', '2026-01-01T10:00:00.123Z', '2026-01-01T10:00:00.123Z', 1)",
        s, int64_t(1000000 + i));
    for (int l = 0; l < 3; ++l) {
      std::string item = s + "-" + std::to_string(l), product = "p" + std::to_string((i * 3 + l) % 2000);
      run("INSERT INTO sale_items(id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_discount, "
          "tax_rate_bp, tax_amount, line_total, is_weight_line, unit_cost, created_at, updated_at) VALUES ($1, $2, $3, "
          "'Product title', 1000, 1250, 0, 0, 0, 1250, 0, 900, '2026-01-01T10:00:00.123Z', '2026-01-01T10:00:00.123Z')",
          item, s, product);
      run("INSERT INTO stock_movements(id, product_id, delta_milli, reason, reference_id, created_at) VALUES ($1, $2, "
          "-1000, 'sale', $3, '2026-01-01T10:00:00.123Z')",
          "m-" + item, product, s);
    }
    run("INSERT INTO sale_payments(id, sale_id, method, amount, created_at, updated_at) VALUES ($1, $2, 'cash', 3750, "
        "'2026-01-01T10:00:00.123Z', '2026-01-01T10:00:00.123Z')",
        s + "-pay", s);
  }
  c.reset_all();
  must(sqlite_exec(db, "COMMIT"), "commit");
}

const char* kTables[] = {"employees", "shifts", "products", "sales", "sale_items", "stock_movements", "sale_payments"};

double baseline(sqlite3* from, sqlite3* to) {
  auto start = std::chrono::steady_clock::now();
  must(sqlite_exec(to, "BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON"), "begin");
  for (const char* table : kTables) {
    auto read = Stmt::prepare(from, std::string("SELECT * FROM ") + table);
    int n = read->column_count();
    std::string marks;
    for (int i = 1; i <= n; ++i) marks += (i > 1 ? ",?" : "?");
    auto write = Stmt::prepare(to, std::string("INSERT OR REPLACE INTO ") + table + " VALUES (" + marks + ")");
    if (!write) must(std::unexpected(write.error()), table);
    while (*read->step()) {
      for (int i = 0; i < n; ++i) sqlite3_bind_value(write->raw(), i + 1, sqlite3_column_value(read->raw(), i));
      must(write->run(), table);
      write->reset();
    }
  }
  must(sqlite_exec(to, "COMMIT"), "commit");
  return Sec(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int sales = argc > 1 ? std::atoi(argv[1]) : 5000;
  vpos::testing::TempDir dir;
  auto host = empty_shop(dir / "host.db");
  generate(host.get(), sales);
  auto plain_to = empty_shop(dir / "plain.db");
  double t_plain = baseline(host.get(), plain_to.get());

  auto joiner = empty_shop(dir / "joiner.db");
  std::vector<uint8_t> secret(32, 9);
  auto start = std::chrono::steady_clock::now();
  auto snap = build_lan_snapshot(host.get());
  if (!snap) must(std::unexpected(snap.error()), "snapshot");
  WireMessage m;
  m.kind = WireKind::PairAccepted;
  m.terminal_id = "host";
  m.terminal_code = 2;
  m.host_terminal_code = 1;
  m.cutoff_seq = snap->cutoff_seq;
  m.tables = std::move(snap->tables);
  auto sealed = encode_encrypted_frame("invite", secret, m);
  if (!sealed) must(std::unexpected(sealed.error()), "seal");
  bool fits = sealed->size() <= kMaxLanFrame;
  auto frame = read_encrypted_frame(*sealed);
  auto opened = decode_encrypted_frame(*frame, secret);
  if (!opened) must(std::unexpected(opened.error()), "open");
  StatementCache cache(joiner.get());
  must(sqlite_exec(joiner.get(), "BEGIN IMMEDIATE"), "begin");
  must(import_lan_snapshot(cache, opened->tables), "import");
  cache.reset_all();
  must(sqlite_exec(joiner.get(), "COMMIT"), "commit");
  double t_ours = Sec(std::chrono::steady_clock::now() - start).count();

  double per_sale = double(sealed->size()) / sales;
  std::printf("shop: %d sales (3 lines, 1 payment, 3 stock movements each), 2,000 products\n", sales);
  std::printf("snapshot + seal + open + import: %.2f s; plain reads and inserts: %.2f s; ratio %.2fx (goal: within 3x)\n",
              t_ours, t_plain, t_ours / t_plain);
  std::printf("sealed frame: %.1f MiB (%s the 32 MiB limit); about %.0f bytes per sale\n",
              double(sealed->size()) / 1048576.0, fits ? "within" : "over", per_sale);
  std::printf("sales that fit one frame with this catalogue: about %.0f\n",
              (double(kMaxLanFrame) - (double(sealed->size()) - per_sale * sales)) / per_sale);
  return 0;
}
