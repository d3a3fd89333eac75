// Cost of applying received LAN events.
//
// 10,000 received sales (3 lines, 1 payment, the cash movement) and their 30,000
// stock movements, applied through apply_lan_events in batches of 100 events,
// each batch one transaction with the negative-stock refresh, as a sync round
// applies them. The baseline writes the same rows with plain prepared inserts
// (and the same stock updates) in batches of the same size. Both run on their
// own copy of one migrated database with synchronous FULL, and the ratio is
// events per second of the baseline over ours.
//
// Usage: bench_lan_apply [sales] (default 10000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "lan_sync/apply_events.hpp"
#include "migrations/migrations.hpp"
#include "negative_stock/negative_stock.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::bench;
using Sec = std::chrono::duration<double>;

namespace {

SqliteDb shop(const std::filesystem::path& path) {
  auto db = open_bench_db(path);
  must(run_migrations(db.get()), "migrate");
  must(sqlite_exec(db.get(),
                   "UPDATE settings SET value = 'local' WHERE key = 'terminal_id';"
                   "INSERT INTO employees(id, full_name, pin_hash, role, created_at, updated_at) VALUES "
                   "('e', 'E', 'x', 'admin', 't', 't');"
                   "INSERT INTO shifts(id, terminal_id, employee_id, opened_at, opening_float, status, created_at, "
                   "updated_at) VALUES ('sh', 'peer', 'e', 't', 0, 'open', 't', 't')"),
       "seed");
  for (int p = 0; p < 100; ++p)
    must(sqlite_exec(db.get(),
                     "INSERT INTO products(id, sku, title, stock_qty_milli, stock_base_qty_milli, created_at, "
                     "updated_at) VALUES ('p" +
                         std::to_string(p) + "', 's" + std::to_string(p) +
                         "', 'P', "
                         "1000000000, 1000000000, 't', 't')"),
         "product");
  return db;
}

std::vector<LanEvent> received(int sales) {
  std::vector<LanEvent> out;
  int64_t seq = 0;
  for (int i = 0; i < sales; ++i) {
    std::string sale = "sale-" + std::to_string(i);
    json items = json::array();
    std::vector<LanEvent> moves;
    for (int l = 0; l < 3; ++l) {
      std::string item = sale + "-i" + std::to_string(l), product = "p" + std::to_string((i * 3 + l) % 100);
      items.push_back({{"id", item},
                       {"sale_id", sale},
                       {"product_id", product},
                       {"title_snapshot", "P"},
                       {"qty_milli", 1000},
                       {"unit_price", 500},
                       {"line_discount", 0},
                       {"tax_rate_bp", 0},
                       {"tax_amount", 0},
                       {"line_total", 500},
                       {"is_weight_line", 0},
                       {"unit_cost", 100},
                       {"created_at", "t"},
                       {"updated_at", "t"}});
      LanEvent m;
      m.event_id = "mv-" + item;
      m.origin_terminal_id = "peer";
      m.entity = "stock_movement";
      m.record_id = "m-" + item;
      m.op = "upsert";
      m.payload = {{"id", m.record_id}, {"product_id", product}, {"delta_milli", -1000},
                   {"reason", "sale"},  {"reference_id", sale},  {"created_at", "t"}};
      m.created_at = "t";
      moves.push_back(std::move(m));
    }
    LanEvent e;
    e.event_id = "ev-" + sale;
    e.origin_terminal_id = "peer";
    e.entity = "sale";
    e.record_id = sale;
    e.op = "upsert";
    e.payload = {{"id", sale},
                 {"terminal_id", "peer"},
                 {"receipt_no", 2000000 + i},
                 {"shift_id", "sh"},
                 {"employee_id", "e"},
                 {"subtotal", 1500},
                 {"discount_total", 0},
                 {"tax_total", 0},
                 {"total", 1500},
                 {"status", "completed"},
                 {"created_at", "t"},
                 {"updated_at", "t"},
                 {"stock_posted", 1},
                 {"items", items},
                 {"payments", json::array({{{"id", sale + "-pay"},
                                            {"sale_id", sale},
                                            {"method", "cash"},
                                            {"amount", 1500},
                                            {"created_at", "t"},
                                            {"updated_at", "t"}}})},
                 {"cash_movements", json::array({{{"id", sale + "-cash"},
                                                  {"shift_id", "sh"},
                                                  {"amount", 1500},
                                                  {"kind", "sale_cash"},
                                                  {"reference_id", sale},
                                                  {"employee_id", "e"},
                                                  {"created_at", "t"}}})}};
    e.created_at = "t";
    e.seq = ++seq;
    out.push_back(std::move(e));
    for (LanEvent& m : moves) {
      m.seq = ++seq;
      out.push_back(std::move(m));
    }
  }
  return out;
}

double ours(sqlite3* db, const std::vector<LanEvent>& events) {
  StatementCache cache(db);
  auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < events.size(); at += 100) {
    must(sqlite_exec(db, "BEGIN IMMEDIATE"), "begin");
    for (size_t i = at; i < std::min(events.size(), at + 100); ++i) {
      auto r = apply_lan_events(cache, events[i]);
      if (!r) must(std::unexpected(r.error()), "apply");
    }
    must(recompute_negative_stock(cache), "stock");
    cache.reset_all();
    must(sqlite_exec(db, "COMMIT"), "commit");
  }
  return Sec(std::chrono::steady_clock::now() - start).count();
}

double plain(sqlite3* db, const std::vector<LanEvent>& events) {
  StatementCache c(db);
  auto run = [&](const char* sql, auto... v) {
    auto s = c.get(sql);
    if (!s) must(std::unexpected(s.error()), sql);
    (*s)->bind_all(v...);
    must((*s)->run(), sql);
  };
  auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < events.size(); at += 100) {
    must(sqlite_exec(db, "BEGIN IMMEDIATE"), "begin");
    for (size_t i = at; i < std::min(events.size(), at + 100); ++i) {
      const LanEvent& e = events[i];
      const json& p = e.payload;
      if (e.entity == "sale") {
        run("INSERT INTO sales(id, terminal_id, receipt_no, shift_id, employee_id, subtotal, discount_total, "
            "tax_total, "
            "total, status, created_at, updated_at, stock_posted) VALUES ($1,$2,$3,$4,$5,$6,0,0,$7,$8,$9,$10,1)",
            p["id"].get<std::string>(), std::string("peer"), p["receipt_no"].get<int64_t>(), std::string("sh"),
            std::string("e"), int64_t(1500), int64_t(1500), std::string("completed"), std::string("t"),
            std::string("t"));
        for (const json& it : p["items"])
          run("INSERT INTO sale_items(id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_discount, "
              "tax_rate_bp, tax_amount, line_total, is_weight_line, unit_cost, created_at, updated_at) VALUES "
              "($1,$2,$3,'P',1000,500,0,0,0,500,0,100,'t','t')",
              it["id"].get<std::string>(), it["sale_id"].get<std::string>(), it["product_id"].get<std::string>());
        run("INSERT INTO sale_payments(id, sale_id, method, amount, created_at, updated_at) VALUES "
            "($1,$2,'cash',1500,'t','t')",
            p["payments"][0]["id"].get<std::string>(), p["id"].get<std::string>());
        run("INSERT INTO cash_movements(id, shift_id, amount, kind, reference_id, employee_id, created_at) VALUES "
            "($1,'sh',1500,'sale_cash',$2,'e','t')",
            p["cash_movements"][0]["id"].get<std::string>(), p["id"].get<std::string>());
      } else {
        run("INSERT INTO stock_movements(id, product_id, delta_milli, reason, reference_id, created_at, is_synced) "
            "VALUES ($1,$2,$3,'sale',$4,'t',1)",
            p["id"].get<std::string>(), p["product_id"].get<std::string>(), p["delta_milli"].get<int64_t>(),
            p["reference_id"].get<std::string>());
        run("UPDATE products SET stock_qty_milli = stock_qty_milli + $1, stock_base_qty_milli = stock_base_qty_milli "
            "+ $1 WHERE id = $2",
            p["delta_milli"].get<int64_t>(), p["product_id"].get<std::string>());
      }
    }
    must(recompute_negative_stock(c), "stock");
    c.reset_all();
    must(sqlite_exec(db, "COMMIT"), "commit");
  }
  return Sec(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int sales = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto events = received(sales);
  vpos::testing::TempDir dir;
  auto a = shop(dir / "ours.db");
  auto b = shop(dir / "plain.db");
  double t_plain = plain(b.get(), events);
  double t_ours = ours(a.get(), events);
  double n = double(events.size());
  std::printf("received events: %zu (%d sales, 3 lines, 1 payment; %d stock movements), batches of 100\n",
              events.size(), sales, sales * 3);
  std::printf("apply_lan_events: %.0f events/s (%.2f s)\n", n / t_ours, t_ours);
  std::printf("plain prepared inserts: %.0f events/s (%.2f s)\n", n / t_plain, t_plain);
  std::printf("ratio (plain / ours): %.2fx (goal: within 3x)\n", t_ours / t_plain);
  return 0;
}
