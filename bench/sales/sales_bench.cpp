// Cost of a sale at the till, against plain SQL writing the same rows.
//
// The anchor writes the rows of one 5-line cash sale (sale, 5 items, 2
// payments, 2 cash movements, the outbox row, the receipt counter) with plain
// prepared statements in one transaction and clears the negative-stock marks
// its lines leave, so the writer's next refresh does not pay for them. Both
// sides run in the same process on the same database (WAL, synchronous FULL,
// as the programs run), alternating, so the disk and the cache treat them
// alike; each keeps its own connection.
//
// Two measurements of the sale against the anchor:
// - the writer alone: the function commit_sale (session checks, DbLock, the
//   kept connection, BEGIN IMMEDIATE, the writer with its stock check and
//   negative-stock refresh, COMMIT) called directly;
// - the window's sale, the goal (within 1.5x plain SQL): the native command
//   commit_sale as the page calls it, with only the page's own hop taken off.
//   The page's message text is parsed as the shell parses it and dispatched
//   through the command table on the managed states the desktop registers,
//   the command runs on the write path's worker, and the clock stops when the
//   answer's text reaches the responder. The LAN sync loop runs beside it as
//   the desktop starts it, woken by every sale, on a till paired with nobody
//   (its rounds then find nothing to send).
//
// Each is measured with an empty open shift and with 10,000 and 100,000
// unposted sales already in it (a shift kept open for weeks, or a store with
// many registers): the cost of a sale must not grow with the open shift.
//
// Each measurement is the median over its sales; it is repeated and the
// ratios printed as min / median / max.
//
// Usage: bench_sales [sales-per-measurement] [measurements] [unposted sales...]
// (default 200, 5, and the three shift sizes above).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.hpp"
#include "bench_measure.hpp"
#include "common/canonical_json.hpp"
#include "common/db_lock.hpp"
#include "common/ids.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "db_crypto/role_files.hpp"
#include "lan_sync/runtime.hpp"
#include "lan_sync/sync_rounds.hpp"
#include "lib/desktop.hpp"
#include "lib/ipc_dispatch.hpp"
#include "lib/sync_handles.hpp"
#include "migrations/migrations.hpp"
#include "pos_auth/grant.hpp"
#include "sales/sale_writer.hpp"
#include "shell/ipc.hpp"
#include "shell/runtime.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::bench;
using Us = std::chrono::duration<double, std::micro>;

namespace {

const char* kTs = "2026-01-01T00:00:00.000Z";
constexpr int kProducts = 1000;

// A migrated shop of 1,000 products, an administrator and an open shift that
// already holds `unposted` sales of 5 lines each, not yet posted to stock.
void seed(sqlite3* db, int unposted) {
  must(run_migrations(db), "migrations");
  std::string ts = kTs;
  must(sqlite_exec(db, "BEGIN"), "begin");
  must(sqlite_exec(db,
                   "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES "
                   "('emp-1', 'Admin', 'x', 'admin', '" +
                       ts + "', '" + ts +
                       "');"
                       "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at) "
                       "VALUES ('shift-open', 'emp-1', '" +
                       ts + "', 0, 'open', '" + ts + "', '" + ts + "');"),
       "seed people");
  auto product = must(Stmt::prepare(db,
                                    "INSERT INTO products (id, sku, title, selling_price, cost_price, "
                                    "stock_qty_milli, stock_base_qty_milli, created_at, updated_at) VALUES "
                                    "(?1, ?1, ?1, 500, 250, 1000000000000, 1000000000000, ?2, ?2)"),
                      "prepare product");
  for (int k = 0; k < kProducts; ++k) {
    product.reset();
    product.bind(1, "p" + std::to_string(k)).bind(2, kTs);
    must(product.run(), "product");
  }
  auto sale = must(Stmt::prepare(db,
                                 "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, "
                                 "discount_total, tax_total, total, status, stock_posted, created_at, updated_at) "
                                 "VALUES (?1, ?2, 'shift-open', 'emp-1', 2500, 0, 0, 2500, 'completed', 0, ?3, ?3)"),
                   "prepare sale");
  auto item = must(Stmt::prepare(db,
                                 "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, "
                                 "unit_price, line_total, created_at, updated_at) VALUES (?1, ?2, ?3, 'old', 1000, "
                                 "500, 500, ?4, ?4)"),
                   "prepare item");
  auto payment = must(Stmt::prepare(db,
                                    "INSERT INTO sale_payments (id, sale_id, method, amount, created_at, "
                                    "updated_at) VALUES (?1, ?2, 'cash', 2500, ?3, ?3)"),
                      "prepare payment");
  for (int s = 0; s < unposted; ++s) {
    std::string id = new_record_id();
    sale.reset();
    sale.bind(1, id).bind(2, int64_t(s + 1)).bind(3, kTs);
    must(sale.run(), "old sale");
    for (int l = 0; l < 5; ++l) {
      item.reset();
      item.bind(1, new_record_id()).bind(2, id).bind(3, "p" + std::to_string((s * 5 + l) % kProducts)).bind(4, kTs);
      must(item.run(), "old item");
    }
    payment.reset();
    payment.bind(1, new_record_id()).bind(2, id).bind(3, kTs);
    must(payment.run(), "old payment");
  }
  must(sqlite_exec(db, "INSERT INTO settings (key, value) VALUES ('receipt_no', '" + std::to_string(unposted) +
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
    line.product_id = "p" + std::to_string((n * 7 + l * 13) % kProducts);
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
  in.payments = {PaymentInput{"card", 700, std::nullopt, "ref"},
                 PaymentInput{"cash", sub + tax - 700, 10000, std::nullopt}};
  return in;
}

// The same rows, written with no checks at all.
struct PlainWriter {
  sqlite3* db;
  Stmt counter, sale, item, payment, move, outbox, clean;
  int64_t receipt = 0;

  static Stmt prep(sqlite3* db, const char* sql) { return must(Stmt::prepare(db, sql), "prepare"); }

  explicit PlainWriter(sqlite3* d)
      : db(d),
        counter(prep(d,
                     "INSERT INTO settings (key, value) VALUES ('receipt_no_baseline', ?1) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value")),
        sale(prep(d,
                  "INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, customer_id, subtotal, "
                  "discount_total, tax_total, total, status, stock_posted, created_at, updated_at, is_synced) "
                  "VALUES (?1, ?2, 'legacy', ?3, ?4, NULL, ?5, ?6, ?7, ?8, 'completed', 0, ?9, ?9, 0)")),
        item(prep(d,
                  "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, unit_cost, "
                  "line_discount, tax_rate_bp, tax_amount, line_total, is_weight_line, created_at, updated_at, "
                  "is_synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, 0)")),
        payment(prep(d,
                     "INSERT INTO sale_payments (id, sale_id, method, amount, tendered, change_given, reference, "
                     "created_at, updated_at, is_synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, 0)")),
        move(prep(d,
                  "INSERT INTO cash_movements (id, shift_id, amount, kind, reason, employee_id, created_at, "
                  "is_synced, reference_id) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, 0, ?7)")),
        outbox(prep(d,
                    "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) VALUES "
                    "('sale', ?1, 'upsert', ?2, ?3) ON CONFLICT(entity, record_id, op) DO UPDATE SET "
                    "payload = excluded.payload, enqueued_at = excluded.enqueued_at, attempts = 0, "
                    "last_error = NULL")),
        // Its lines marked their products for the negative-stock refresh; the
        // baseline takes the marks away again, as the refresh would.
        clean(prep(d, "DELETE FROM negative_stock_dirty")) {}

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
    const std::pair<int64_t, const char*> moves[] = {{10000, "sale_cash"},
                                                     {10000 - in.payments[1].amount, "change_due"}};
    for (const auto& [amount, kind] : moves) {
      move.reset();
      move.bind_all(new_record_id(), in.shift_id, amount, kind, in.employee_id, ts, in.sale_id);
      must(move.run(), "plain move");
    }
    outbox.reset();
    outbox.bind_all(in.sale_id, payload, ts);
    must(outbox.run(), "plain outbox");
    clean.reset();
    must(clean.run(), "plain clean");
    must(sqlite_exec(db, "COMMIT"), "plain commit");
  }
};

// The message the page sends for a sale: the command and its arguments as
// one JSON text, the input as sales.commitSale builds it.
std::string page_message(const CommitSaleInput& in) {
  json lines = json::array();
  for (const auto& l : in.lines)
    lines.push_back({{"productId", *l.product_id},
                     {"titleSnapshot", l.title_snapshot},
                     {"qtyMilli", l.qty_milli},
                     {"unitPrice", l.unit_price},
                     {"priceOverride", l.price_override},
                     {"unitCost", l.unit_cost},
                     {"lineDiscount", l.line_discount},
                     {"taxRateBp", l.tax_rate_bp},
                     {"taxAmount", l.tax_amount},
                     {"lineTotal", l.line_total},
                     {"isWeightLine", l.is_weight_line}});
  json payments = json::array();
  for (const auto& p : in.payments)
    payments.push_back({{"method", p.method},
                        {"amount", p.amount},
                        {"tendered", p.tendered ? json(*p.tendered) : json(nullptr)},
                        {"reference", p.reference ? json(*p.reference) : json(nullptr)}});
  json input{{"saleId", in.sale_id},
             {"shiftId", in.shift_id},
             {"employeeId", in.employee_id},
             {"customerId", nullptr},
             {"lines", std::move(lines)},
             {"totals",
              {{"subtotal", in.totals.subtotal},
               {"discountTotal", in.totals.discount_total},
               {"taxTotal", in.totals.tax_total},
               {"total", in.totals.total}}},
             {"payments", std::move(payments)},
             {"printReceipt", false}};
  return json{{"command", "commit_sale"}, {"args", {{"input", std::move(input)}, {"sessionToken", "t"}}}}.dump();
}

// The desktop as it stands once a standalone till has started, minus the
// window: the managed states registered as the program registers them, the
// signed-in administrator, and the LAN sync loop over them, started as the
// program starts it and woken by every committed sale.
struct Window {
  std::unique_ptr<StateRegistry> states = std::make_unique<StateRegistry>();
  std::jthread loop;

  Window() {
    register_initial_states(*states, "bench");
    states->try_get<DataAccessGrant>()->session = SessionIdentity{"emp-1", "admin", "t"};
    loop = std::jthread([app = desktop_lan_app(*states)](std::stop_token stop) { lan_sync_loop(app, {}, stop); });
  }
  ~Window() {
    loop = {};  // stops and joins the loop before the states and the database go
    states.reset();
  }

  // One call of the page, from its message text to the answer's text,
  // wrapped as the shell wraps it for the page. Returns when the answer
  // reached the responder: the way back to the page is the page's hop.
  std::chrono::steady_clock::time_point call(const std::string& message) {
    struct Answer {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      bool ok = false;
      std::string text;
      std::chrono::steady_clock::time_point at;
    };
    auto answer = std::make_shared<Answer>();
    auto parsed = must(parse_json_strict(message), "page message");
    shell::Invocation inv;
    inv.command = parsed["command"].get<std::string>();
    inv.args = std::move(parsed["args"]);
    inv.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string payload) {
      std::string envelope = ok ? "{\"ok\":true,\"value\":" + payload + "}" : payload;
      const auto at = std::chrono::steady_clock::now();
      std::lock_guard lock(answer->m);
      answer->ok = ok;
      answer->text = std::move(envelope);
      answer->at = at;
      answer->done = true;
      answer->cv.notify_one();
    });
    if (!ipc_dispatch(*states, inv)) must(fail("commit_sale is not in the command table"), "dispatch");
    inv.responder.reset();
    std::unique_lock lock(answer->m);
    answer->cv.wait(lock, [&] { return answer->done; });
    if (!answer->ok) must(fail(answer->text), "window sale");
    return answer->at;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

enum class Path { Writer, Window };

void run(int unposted, int sales, int measurements, Path path) {
  testing::TempDir dir;
  // The window finds the database where the desktop keeps it.
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  const auto data_dir = must(application_data_dir(), "data directory");
  std::filesystem::create_directories(data_dir);
  const auto db_path = data_dir / "pos.db";
  auto db = open_bench_db(db_path);
  seed(db.get(), unposted);

  // The writer alone: the function, on a connection of its own.
  auto lock = std::make_shared<DbLock>();
  SaleConnection connection(lock);
  DataAccessGrant grant;
  grant.session = SessionIdentity{"emp-1", "admin", "t"};
  const std::optional<std::string> token = "t";
  SaleCommandEnv env;
  env.business_database_path = [&]() -> Result<std::filesystem::path> { return db_path; };
  std::unique_ptr<Window> window;
  if (path == Path::Window) window = std::make_unique<Window>();
  // One sale; returns when it was answered.
  auto sell = [&](const CommitSaleInput& in, const std::string& message) {
    if (window) return window->call(message);
    must(commit_sale(in, token, connection, grant, env), "sale");
    return std::chrono::steady_clock::now();
  };

  PlainWriter plain(db.get());
  plain.receipt = 100'000'000;  // apart from the writer's numbers

  // A payload of the size the writer queues, taken from one real sale.
  auto first = five_line_sale(0);
  sell(first, page_message(first));
  auto q = sqlite_query_text(
      db.get(), "SELECT payload FROM sync_outbox WHERE entity = 'sale' AND record_id = '" + first.sale_id + "'");
  const std::string payload = q && *q ? **q : std::string("{}");

  std::vector<double> ratios, writer_medians, plain_medians;
  int n = 1;
  for (int m = 0; m < measurements; ++m) {
    std::vector<double> writer_us, plain_us;
    // Turns of kBlock sales each, alternating which side goes first, so
    // neither finds the disk or the cache warmer. Each side keeps its own
    // connection, as a till's writer does; a write on the other connection
    // makes SQLite drop a connection's page cache, so the first sale of a
    // turn pays for the other side's turn (the medians look past it).
    constexpr int kBlock = 10;
    for (int k = 0; k < sales; k += kBlock) {
      for (int side = 0; side < 2; ++side) {
        const bool writer_turn = (side == 0) == ((k / kBlock) % 2 == 0);
        for (int b = 0; b < kBlock; ++b, ++n) {
          auto in = five_line_sale(n);
          // The page's text is made before the clock starts: making it is
          // the page's work.
          const std::string message = writer_turn && window ? page_message(in) : std::string();
          auto t0 = std::chrono::steady_clock::now();
          auto t1 = writer_turn ? sell(in, message) : (plain.write(in, payload), std::chrono::steady_clock::now());
          auto us = Us(t1 - t0).count();
          (writer_turn ? writer_us : plain_us).push_back(us);
        }
      }
    }
    double w = median(writer_us), p = median(plain_us);
    writer_medians.push_back(w);
    plain_medians.push_back(p);
    ratios.push_back(w / p);
  }
  window.reset();
  Spread r = spread(ratios), w = spread(writer_medians), p = spread(plain_medians);
  std::printf(
      "%7d unposted sales in the open shift, %-34s median %7.1f us, plain SQL %7.1f us; "
      "ratio min %.2f median %.2f max %.2f%s\n",
      unposted, path == Path::Window ? "window's commit_sale (the goal):" : "writer alone, commit_sale():", w.median,
      p.median, r.min, r.median, r.max, path == Path::Window ? " (goal <= 1.5)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  int sales = argc > 1 ? std::atoi(argv[1]) : 200;
  int measurements = argc > 2 ? std::atoi(argv[2]) : 5;
  if (sales < 1) sales = 1;
  if (measurements < 3) measurements = 3;
  std::printf(
      "bench_sales: desktop commit_sale of a 5-line sale vs plain SQL of the same rows (WAL, synchronous "
      "FULL); %d measurements of %d sales each\n",
      measurements, sales);
  std::vector<int> shifts;
  for (int a = 3; a < argc; ++a) shifts.push_back(std::max(0, std::atoi(argv[a])));
  if (shifts.empty()) shifts = {0, 10000, 100000};
  for (int unposted : shifts) {
    run(unposted, sales, measurements, Path::Writer);
    run(unposted, sales, measurements, Path::Window);
  }
  shell::shutdown_runtime(std::chrono::seconds(10));
  return 0;
}
