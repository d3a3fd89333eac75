// Cost of running a business operation in the store's engine.
//
//   (a) the native writer's sale: commit_sale_transaction of a 5-line cash
//       sale in its own transaction, on statements kept with the connection;
//   (b) engine start: a command that does almost nothing in the engine
//       (settings.getSetting through execute_store_command): the fresh
//       context, the bundle, the executor's checks and its transaction;
//   (c) the same sale as (a), sent as sales.commitSale through the executor;
//   and, for (b)'s goal, a fresh context evaluating the bundle alone (the
//   floor of every command), and an earlier bundle the same way, as the
//   anchor of the floor's ratio: a bundle file given, or else the bundle of
//   the anchor commit (6678041, the store before its load was made cheap),
//   which bench/anchor/build-anchor.sh builds into a temporary folder.
// All run alternating in one process on one database (WAL, synchronous
// FULL, as the store runs), so the disk and the caches treat them alike.
// Goals: (c) <= 1.25 x ((a) + (b)); (b) <= 1.5 x the bundle alone (also
// printed as min / median / max of five blocks of rounds); the
// bundle alone <= 8 ms on a quiet machine, and <= 0.35 x an anchor bundle.
//
// Usage: bench_store_engine [rounds] [anchor bundle file | anchor commit]
// (default 200 rounds, commit 6678041). Without an anchor (the build failed:
// no git history, no node) the ratio is reported as not taken.
#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_js.hpp"
#include "common/ids.hpp"
#include "migrations/migrations.hpp"
#include "sales/cart_fixture.hpp"
#include "store_service/engine/executor.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

void must(const Result<>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

const char* kTs = "2026-01-01T00:00:00.000Z";

CommitSaleInput five_line_sale() {
  std::vector<SaleLineInput> lines;
  for (int k = 0; k < 5; ++k) lines.push_back(testing::make_line(1000 + 500 * k, 500, 0, 0, "p" + std::to_string(k)));
  int64_t total = 0;
  for (const auto& l : lines) total += l.line_total;
  auto in = testing::make_cart(std::move(lines), {testing::pay("cash", total, total + 500)});
  in.shift_id = "shift-a";
  return in;
}

json sale_json(const CommitSaleInput& in) {
  json lines = json::array();
  for (const auto& l : in.lines)
    lines.push_back({{"productId", *l.product_id},
                     {"titleSnapshot", l.title_snapshot},
                     {"qtyMilli", l.qty_milli},
                     {"unitPrice", l.unit_price},
                     {"unitCost", l.unit_cost},
                     {"lineDiscount", l.line_discount},
                     {"taxRateBp", l.tax_rate_bp},
                     {"taxAmount", l.tax_amount},
                     {"lineTotal", l.line_total},
                     {"isWeightLine", l.is_weight_line}});
  const auto& p = in.payments[0];
  return {
      {"saleId", in.sale_id},
      {"shiftId", in.shift_id},
      {"employeeId", in.employee_id},
      {"customerId", nullptr},
      {"lines", lines},
      {"totals", {{"subtotal", in.totals.subtotal}, {"discountTotal", 0}, {"taxTotal", 0}, {"total", in.totals.total}}},
      {"payments", {{{"method", p.method}, {"amount", p.amount}, {"tendered", *p.tendered}}}},
      {"printReceipt", false}};
}

struct Series {
  const char* name;
  std::vector<double> ms;
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double p95() {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  testing::TempDir anchor_dir;
  const std::string anchor_bundle =
      vpos::bench::anchor_bundle_text(argc > 2 ? argv[2] : "", anchor_dir.path(), VORTHANE_SOURCE_DIR);
  JSStringRef bundle_text = vpos::bench::strict_script(store_domain_bundle());
  JSStringRef anchor_text = anchor_bundle.empty() ? nullptr : vpos::bench::strict_script(anchor_bundle);
  testing::TempDir dir;
  auto opened = sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return 1;
  SqliteDb db = std::move(*opened);
  sqlite3_busy_timeout(db.get(), 5000);
  must(sqlite_exec(db.get(), "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"),
       "pragmas");
  if (auto m = run_migrations(db.get()); !m) {
    std::fprintf(stderr, "migrations: %s\n", m.error().message.c_str());
    return 1;
  }
  std::string ts = kTs;
  must(sqlite_exec(db.get(),
                   "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES "
                   "('emp-1', 'Admin', 'x', 'admin', '" +
                       ts + "', '" + ts +
                       "');"
                       "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, created_at, "
                       "updated_at) VALUES ('reg-a', 'dev-a', 'A', 3, 'h', '" +
                       ts + "', '" + ts +
                       "');"
                       "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, "
                       "terminal_id) VALUES ('shift-a', 'emp-1', '" +
                       ts + "', 0, 'open', '" + ts + "', '" + ts +
                       "', 'reg-a');"
                       "UPDATE settings SET value = 'reg-a' WHERE key = 'terminal_id';"
                       "INSERT INTO settings (key, value) VALUES ('store_name', 'Bench shop');"),
       "seed");
  for (int k = 0; k < 5; ++k)
    must(sqlite_exec(db.get(),
                     "INSERT INTO products (id, sku, title, selling_price, cost_price, stock_qty_milli, "
                     "stock_base_qty_milli, created_at, updated_at) VALUES ('p" +
                         std::to_string(k) + "', 'sku" + std::to_string(k) +
                         "', 'Item', 500, 250, 1000000000, 1000000000, '" + ts + "', '" + ts + "')"),
         "product");

  StatementCache connection(db.get());
  SessionTable sessions;
  const std::string token = "bench-token";
  CashierSession session{"reg-a", "emp-1", sessions.now() + kCashierSessionLifetime};
  must(sessions.with_lock([&](SessionMaps& m) { m.sessions[token] = session; }), "session");
  const StoreCaller caller{"reg-a", token, session};
  const SaleSession sale_session{[] { return Result<std::string>("emp-1"); }};

  Series writer{"(a) native writer's sale", {}}, start{"(b) engine start (settings.getSetting)", {}},
      engine_sale{"(c) sales.commitSale through the engine", {}}, alone{"    the bundle alone", {}},
      anchor{"    the anchor bundle alone", {}};
  auto timed = [](Series& s, const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    s.ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  };
  for (int i = 0; i < rounds + 5; ++i) {
    const bool warm = i < 5;
    Series scratch{"", {}};
    timed(warm ? scratch : writer, [&] {
      auto in = five_line_sale();
      must(sqlite_exec(db.get(), "BEGIN IMMEDIATE"), "begin");
      auto r = commit_sale_transaction(connection, in, sale_session);
      if (!r) {
        std::fprintf(stderr, "writer: %s\n", r.error().message.c_str());
        std::exit(1);
      }
      connection.reset_all();
      must(sqlite_exec(db.get(), "COMMIT"), "commit");
    });
    timed(warm ? scratch : start, [&] {
      auto r = execute_store_command(connection, sessions, caller,
                                     CommandRequest{new_record_id(), "settings.getSetting", {"store_name"}});
      if (!r) {
        std::fprintf(stderr, "getSetting: %s\n", r.error().message.c_str());
        std::exit(1);
      }
    });
    timed(warm ? scratch : engine_sale, [&] {
      auto r = execute_store_command(
          connection, sessions, caller,
          CommandRequest{new_record_id(), "sales.commitSale", json::array({sale_json(five_line_sale())})});
      if (!r) {
        std::fprintf(stderr, "commitSale: %s\n", r.error().message.c_str());
        std::exit(1);
      }
    });
    (warm ? scratch : alone).ms.push_back(vpos::bench::ms_to_evaluate_fresh(bundle_text));
    if (anchor_text) (warm ? scratch : anchor).ms.push_back(vpos::bench::ms_to_evaluate_fresh(anchor_text));
  }
  connection.reset_all();

  const std::vector<double> start_in_order = start.ms, alone_in_order = alone.ms;  // before the sorts below
  std::printf("store engine, %d rounds each, median (p95) in ms; bundle %zu bytes\n", rounds,
              store_domain_bundle().size());
  double a = writer.median(), b = start.median(), c = engine_sale.median(), base = alone.median();
  for (Series* s : {&writer, &start, &engine_sale, &alone})
    std::printf("  %-42s %8.2f (%.2f)\n", s->name, s->median(), s->p95());
  if (anchor_text)
    std::printf("  %-42s %8.2f (%.2f); %zu bytes\n", anchor.name, anchor.median(), anchor.p95(), anchor_bundle.size());
  std::printf("  (b) / (a) = %.2f, (c) / (a) = %.2f\n", b / a, c / a);
  std::printf("  goal (c) <= 1.25 x ((a) + (b)): %.2f <= %.2f  %s\n", c, 1.25 * (a + b),
              c <= 1.25 * (a + b) ? "met" : "NOT MET");
  // The same ratio in five blocks of rounds taken one after another (each
  // block's medians), so that the machine's drifting pace shows as spread.
  std::vector<double> block_ratios;
  const size_t block = start.ms.size() / 5;
  for (size_t k = 0; block > 0 && k < 5; ++k) {
    auto median_of = [&](const std::vector<double>& v) {
      std::vector<double> part(v.begin() + long(k * block), v.begin() + long((k + 1) * block));
      std::sort(part.begin(), part.end());
      return part[part.size() / 2];
    };
    block_ratios.push_back(median_of(start_in_order) / median_of(alone_in_order));
  }
  std::sort(block_ratios.begin(), block_ratios.end());
  const double block_median = block_ratios.empty() ? b / base : block_ratios[block_ratios.size() / 2];
  std::printf(
      "  goal (b) <= 1.5 x the bundle alone: %.2f / %.2f / %.2f x (blocks of %zu rounds); medians %.2f against "
      "%.2f ms  %s\n",
      block_ratios.empty() ? 0 : block_ratios.front(), block_median, block_ratios.empty() ? 0 : block_ratios.back(),
      block, b, base, block_median <= 1.5 ? "met" : "NOT MET");
  std::printf("  goal the bundle alone <= 8 ms (a quiet machine): %.2f  %s\n", base, base <= 8 ? "met" : "NOT MET");
  if (anchor_text) {
    double ratio = base / anchor.median();
    std::printf("  goal the bundle alone <= 0.35 x the anchor: %.2f  %s\n", ratio, ratio <= 0.35 ? "met" : "NOT MET");
  } else {
    std::printf("  goal the bundle alone <= 0.35 x the anchor: not taken (no anchor bundle)\n");
  }
  JSStringRelease(bundle_text);
  if (anchor_text) JSStringRelease(anchor_text);
  return 0;
}
