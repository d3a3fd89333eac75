// Cost of the sale writer at the till.
//
// commit_sale_transaction of one 5-line cash sale, in its own transaction,
// against a baseline that writes the same rows (sale, 5 items, 2 payments,
// 2 cash movements, the outbox row, the receipt counter) with plain prepared
// statements in one transaction. Both run in the same process on the same
// database, alternating, so the disk and the cache treat them alike. Measured
// over an empty history and over 100,000 earlier sales (of closed shifts, their
// stock posted, spread over 1,000 products), with synchronous FULL as the
// programs run, and with synchronous OFF to show the work apart from the
// device flush. The writer runs on statements kept with the connection, as
// a long-lived connection would call it; the same writer preparing them on
// every call is shown beside it.
//
// Usage: bench_sales [sales-per-run] (default 200).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "common/time.hpp"
#include "migrations/migrations.hpp"
#include "negative_stock/negative_stock.hpp"
#include "sales/sale_writer.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using Us = std::chrono::duration<double, std::micro>;

namespace {

void must(const Result<>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

SqliteDb open_db(const std::filesystem::path& path) {
  auto db = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  sqlite3_busy_timeout(db->get(), 5000);
  must(sqlite_exec(db->get(), "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"),
       "pragmas");
  return std::move(*db);
}

const char* kTs = "2026-01-01T00:00:00.000Z";

void seed(sqlite3* db, int history) {
  auto m = run_migrations(db);
  if (!m) {
    std::fprintf(stderr, "migrations: %s\n", m.error().message.c_str());
    std::exit(1);
  }
  std::string ts = kTs;
  must(sqlite_exec(db, "BEGIN"), "begin");
  must(sqlite_exec(db, "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES "
                       "('emp-1', 'Admin', 'x', 'admin', '" + ts + "', '" + ts + "');"
                       "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at) "
                       "VALUES ('shift-open', 'emp-1', '" + ts + "', 0, 'open', '" + ts + "', '" + ts + "'),"
                       "('shift-old', 'emp-1', '" + ts + "', 0, 'closed', '" + ts + "', '" + ts + "');"),
       "seed people");
  auto product = Stmt::prepare(db, "INSERT INTO products (id, sku, title, selling_price, cost_price, stock_qty_milli, "
                                   "stock_base_qty_milli, created_at, updated_at) VALUES (?1, ?1, ?1, 500, 250, "
                                   "1000000000, 1000000000, ?2, ?2)");
  for (int k = 0; k < 1000; ++k) {
    product->reset();
    product->bind(1, "p" + std::to_string(k)).bind(2, kTs);
    must(product->run(), "product");
  }
  auto sale = Stmt::prepare(db, "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, discount_total, "
                                "tax_total, total, status, stock_posted, created_at, updated_at) VALUES "
                                "(?1, ?2, 'shift-old', 'emp-1', 2500, 0, 0, 2500, 'completed', 1, ?3, ?3)");
  auto item = Stmt::prepare(db, "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, "
                                "line_total, created_at, updated_at) VALUES (?1, ?2, ?3, 'old', 1000, 500, 500, ?4, ?4)");
  auto payment = Stmt::prepare(db, "INSERT INTO sale_payments (id, sale_id, method, amount, created_at, updated_at) "
                                   "VALUES (?1, ?2, 'cash', 2500, ?3, ?3)");
  for (int s = 0; s < history; ++s) {
    std::string id = new_record_id();
    sale->reset();
    sale->bind(1, id).bind(2, int64_t(s + 1)).bind(3, kTs);
    must(sale->run(), "old sale");
    for (int l = 0; l < 5; ++l) {
      item->reset();
      item->bind(1, new_record_id()).bind(2, id).bind(3, "p" + std::to_string((s * 5 + l) % 1000)).bind(4, kTs);
      must(item->run(), "old item");
    }
    payment->reset();
    payment->bind(1, new_record_id()).bind(2, id).bind(3, kTs);
    must(payment->run(), "old payment");
  }
  must(sqlite_exec(db, "INSERT INTO settings (key, value) VALUES ('receipt_no', '" + std::to_string(history) +
                           "') ON CONFLICT(key) DO UPDATE SET value = excluded.value; COMMIT; "
                           "DELETE FROM negative_stock_dirty; PRAGMA wal_checkpoint(TRUNCATE);"),
       "seed end");
}

CommitSaleInput five_line_sale(int n) {
  CommitSaleInput in;
  in.sale_id = new_record_id();
  in.shift_id = "shift-open";
  in.employee_id = "emp-1";
  int64_t sub = 0, tax = 0;
  for (int l = 0; l < 5; ++l) {
    SaleLineInput line;
    line.product_id = "p" + std::to_string((n * 7 + l * 13) % 1000);
    line.title_snapshot = "Product";
    line.qty_milli = 2000;
    line.unit_price = 500;
    line.unit_cost = 250;
    line.tax_rate_bp = 1400;
    line.line_total = 1000;
    line.tax_amount = 140;
    sub += 1000;
    tax += 140;
    in.lines.push_back(line);
  }
  in.totals = {sub, 0, tax, sub + tax};
  in.payments = {PaymentInput{"card", 700, std::nullopt, "ref"}, PaymentInput{"cash", sub + tax - 700, 10000, std::nullopt}};
  return in;
}

// The same rows, written with no checks at all.
struct PlainWriter {
  sqlite3* db;
  Stmt counter, sale, item, payment, move, outbox;
  int64_t receipt = 0;

  static Stmt prep(sqlite3* db, const char* sql) {
    auto s = Stmt::prepare(db, sql);
    if (!s) {
      std::fprintf(stderr, "prepare: %s\n", s.error().message.c_str());
      std::exit(1);
    }
    return std::move(*s);
  }

  explicit PlainWriter(sqlite3* d)
      : db(d),
        counter(prep(d, "INSERT INTO settings (key, value) VALUES ('receipt_no_baseline', ?1) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value")),
        sale(prep(d, "INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, customer_id, subtotal, "
                     "discount_total, tax_total, total, status, stock_posted, created_at, updated_at, is_synced) "
                     "VALUES (?1, ?2, 'legacy', ?3, ?4, NULL, ?5, ?6, ?7, ?8, 'completed', 0, ?9, ?9, 0)")),
        item(prep(d, "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, unit_cost, "
                     "line_discount, tax_rate_bp, tax_amount, line_total, is_weight_line, created_at, updated_at, "
                     "is_synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, 0)")),
        payment(prep(d, "INSERT INTO sale_payments (id, sale_id, method, amount, tendered, change_given, reference, "
                        "created_at, updated_at, is_synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, 0)")),
        move(prep(d, "INSERT INTO cash_movements (id, shift_id, amount, kind, reason, employee_id, created_at, "
                     "is_synced, reference_id) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, 0, ?7)")),
        outbox(prep(d, "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) VALUES "
                       "('sale', ?1, 'upsert', ?2, ?3) ON CONFLICT(entity, record_id, op) DO UPDATE SET "
                       "payload = excluded.payload, enqueued_at = excluded.enqueued_at, attempts = 0, "
                       "last_error = NULL")) {}

  void write(const CommitSaleInput& in, const std::string& payload) {
    std::string ts = now_rfc3339_millis();
    must(sqlite_exec(db, "BEGIN IMMEDIATE"), "plain begin");
    ++receipt;
    counter.reset();
    counter.bind(1, std::to_string(receipt));
    must(counter.run(), "plain counter");
    sale.reset();
    sale.bind_all(in.sale_id, receipt, in.shift_id, in.employee_id, in.totals.subtotal, in.totals.discount_total,
                  in.totals.tax_total, in.totals.total, ts);
    must(sale.run(), "plain sale");
    for (const auto& l : in.lines) {
      item.reset();
      item.bind_all(new_record_id(), in.sale_id, *l.product_id, l.title_snapshot, l.qty_milli, l.unit_price,
                    l.unit_cost, l.line_discount, l.tax_rate_bp, l.tax_amount, l.line_total, int64_t(0), ts);
      must(item.run(), "plain item");
    }
    for (const auto& p : in.payments) {
      payment.reset();
      int64_t change = p.tendered ? *p.tendered - p.amount : 0;
      payment.bind_all(new_record_id(), in.sale_id, p.method, p.amount, p.tendered, change, p.reference, ts);
      must(payment.run(), "plain payment");
    }
    const std::pair<int64_t, const char*> moves[] = {{10000, "sale_cash"}, {10000 - in.payments[1].amount, "change_due"}};
    for (const auto& [amount, kind] : moves) {
      move.reset();
      move.bind_all(new_record_id(), in.shift_id, amount, kind, in.employee_id, ts, in.sale_id);
      must(move.run(), "plain move");
    }
    outbox.reset();
    outbox.bind_all(in.sale_id, payload, ts);
    must(outbox.run(), "plain outbox");
    must(sqlite_exec(db, "COMMIT"), "plain commit");
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(int history, int runs, bool full_sync) {
  testing::TempDir dir;
  auto db = open_db(dir / "pos.db");
  seed(db.get(), history);
  if (!full_sync) must(sqlite_exec(db.get(), "PRAGMA synchronous = OFF"), "sync off");
  SaleSession session{[] { return Result<std::string>(std::string("emp-1")); }};
  StatementCache statements(db.get());  // destroyed before the connection
  PlainWriter plain(db.get());
  plain.receipt = 10'000'000;  // apart from the writer's numbers

  // A payload of the size the writer queues, built once.
  std::string payload;
  {
    auto in = five_line_sale(0);
    must(sqlite_exec(db.get(), "BEGIN IMMEDIATE"), "warm begin");
    auto r = commit_sale_transaction(statements, in, session);
    if (!r) {
      std::fprintf(stderr, "warm-up sale: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    auto q = sqlite_query_text(db.get(), "SELECT payload FROM sync_outbox WHERE entity = 'sale'");
    payload = q && *q ? **q : std::string("{}");
    must(sqlite_exec(db.get(), "ROLLBACK"), "warm rollback");
  }

  std::vector<double> writer_us, per_call_us, plain_us;
  for (int k = 0; k < runs; ++k) {
    for (bool kept : {true, false}) {
      auto a = five_line_sale(k);
      auto t0 = std::chrono::steady_clock::now();
      must(sqlite_exec(db.get(), "BEGIN IMMEDIATE"), "begin");
      auto r = kept ? commit_sale_transaction(statements, a, session) : commit_sale_transaction(db.get(), a, session);
      if (!r) {
        std::fprintf(stderr, "sale %d: %s\n", k, r.error().message.c_str());
        std::exit(1);
      }
      must(sqlite_exec(db.get(), "COMMIT"), "commit");
      auto t1 = std::chrono::steady_clock::now();
      (kept ? writer_us : per_call_us).push_back(Us(t1 - t0).count());
    }

    auto b = five_line_sale(k + 1);
    auto t2 = std::chrono::steady_clock::now();
    plain.write(b, payload);
    auto t3 = std::chrono::steady_clock::now();
    plain_us.push_back(Us(t3 - t2).count());
  }
  double w = median(writer_us), p = median(plain_us);

  // Where a sale's reads go: the availability query of five products, and the
  // negative-stock refresh with those five marked dirty.
  std::vector<double> view_us, refresh_us;
  auto avail = Stmt::prepare(db.get(), "SELECT qty_milli FROM effective_stock_balances WHERE product_id = ?1");
  for (int k = 0; k < std::min(runs, 50); ++k) {
    auto t0 = std::chrono::steady_clock::now();
    for (int l = 0; l < 5; ++l) {
      avail->reset();
      avail->bind(1, "p" + std::to_string((k * 7 + l * 13) % 1000));
      (void)avail->step();
    }
    auto t1 = std::chrono::steady_clock::now();
    view_us.push_back(Us(t1 - t0).count());
    must(sqlite_exec(db.get(), "BEGIN"), "refresh begin");
    for (int l = 0; l < 5; ++l)
      must(sqlite_exec(db.get(), "INSERT OR IGNORE INTO negative_stock_dirty VALUES ('p" +
                                     std::to_string((k * 7 + l * 13) % 1000) + "')"),
           "mark dirty");
    auto t2 = std::chrono::steady_clock::now();
    must(recompute_negative_stock(statements), "refresh");
    auto t3 = std::chrono::steady_clock::now();
    must(sqlite_exec(db.get(), "ROLLBACK"), "refresh rollback");
    refresh_us.push_back(Us(t3 - t2).count());
  }
  std::printf("%7d earlier sales, synchronous %-4s: of which availability of 5 products %.1f us, "
              "negative-stock refresh %.1f us\n",
              history, full_sync ? "FULL" : "OFF", median(view_us), median(refresh_us));
  std::printf("%7d earlier sales, synchronous %-4s: writer median %9.1f us, plain SQL median %9.1f us, ratio %.2f\n",
              history, full_sync ? "FULL" : "OFF", w, p, w / p);
  double pc = median(per_call_us);
  std::printf("%7d earlier sales, synchronous %-4s: writer preparing on every call %9.1f us, ratio %.2f\n", history,
              full_sync ? "FULL" : "OFF", pc, pc / p);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1) runs = 1;
  std::printf("bench_sales: one 5-line sale per transaction, %d sales per measurement\n", runs);
  for (int history : {0, 100000})
    for (bool full : {true, false}) run(history, runs, full);
  return 0;
}
