// The negative-stock tracker on a real migrated database: episodes open on
// the base product, keep their first start, close on recovery, retire with
// the product, and nothing happens outside the caller's transaction.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "migrations/migrations.hpp"
#include "negative_stock/negative_stock.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;

namespace {

struct Shop {
  vpos::testing::TempDir dir;
  SqliteDb db;
  int sales = 0;

  Shop() {
    db = std::move(*sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    auto m = run_migrations(db.get());
    if (!m) throw std::runtime_error(m.error().message);
    // Fixtures reference shifts and employees that these tests do not need.
    exec("PRAGMA foreign_keys = OFF");
    exec("DELETE FROM negative_stock_dirty");
  }
  void exec(const std::string& sql) {
    auto r = sqlite_exec(db.get(), sql);
    if (!r) throw std::runtime_error(r.error().message + " in " + sql);
  }
  void product(const std::string& id, int64_t base_stock, const char* child = nullptr, int64_t child_qty = 0) {
    std::string c = child ? "'" + std::string(child) + "'" : "NULL";
    exec(
        "INSERT INTO products(id, sku, title, stock_base_qty_milli, package_child_product_id, "
        "package_child_qty_milli, created_at, updated_at) VALUES ('" +
        id + "', 'sku-" + id + "', '" + id + "', " + std::to_string(base_stock) + ", " + c + ", " +
        (child ? std::to_string(child_qty) : "NULL") + ", '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
  }
  std::string sell(const std::string& product_id, int64_t qty_milli) {
    std::string sale = "sale-" + std::to_string(++sales);
    exec(
        "INSERT INTO sales(id, receipt_no, shift_id, employee_id, subtotal, total, created_at, updated_at) "
        "VALUES ('" +
        sale + "', " + std::to_string(sales) +
        ", 'shift', 'emp', 0, 0, "
        "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
    exec(
        "INSERT INTO sale_items(id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, "
        "created_at, updated_at) VALUES ('item-" +
        sale + "', '" + sale + "', '" + product_id + "', 't', " + std::to_string(qty_milli) +
        ", 0, 0, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
    return sale;
  }
  void track() {
    exec("BEGIN");
    auto r = recompute_negative_stock(db.get());
    ASSERT_TRUE(r) << r.error().message;
    exec("COMMIT");
  }
  std::map<std::string, std::string> episodes() {
    std::map<std::string, std::string> m;
    auto st = Stmt::prepare(db.get(), "SELECT product_id, negative_since FROM negative_stock_episodes");
    while (*st->step()) m[st->text(0)] = st->text(1);
    return m;
  }
  int64_t dirty() { return **sqlite_query_int(db.get(), "SELECT COUNT(*) FROM negative_stock_dirty"); }
};

}  // namespace

TEST(NegativeStock, EpisodeOpensOnTheBaseAndKeepsItsFirstStart) {
  Shop s;
  s.product("piece", 10000);
  s.product("box", 0, "piece", 12000);
  s.track();
  EXPECT_TRUE(s.episodes().empty());

  s.sell("box", 1000);  // 12 pieces from a stock of 10
  s.track();
  auto e = s.episodes();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e.count("piece"));
  EXPECT_EQ(s.dirty(), 0);
  std::string since = e["piece"];
  EXPECT_EQ(since.size(), 24u);
  EXPECT_EQ(since.back(), 'Z');
  EXPECT_EQ(since[19], '.');

  // Once the clock has moved on, a later run would stamp a later time.
  ASSERT_TRUE(vpos::testing::eventually([&] { return now_rfc3339_millis() > since; }));
  s.sell("piece", 1000);
  s.track();
  EXPECT_EQ(s.episodes()["piece"], since);

  // Closing the shift posts the sales: stock falls by what unposted demand
  // loses, so the episode stays open.
  s.exec("UPDATE products SET stock_base_qty_milli = stock_base_qty_milli - 13000 WHERE id = 'piece'");
  s.exec("UPDATE sales SET stock_posted = 1");
  s.track();
  EXPECT_EQ(s.episodes()["piece"], since);

  // A purchase back to exactly zero closes it.
  s.exec("UPDATE products SET stock_base_qty_milli = 0 WHERE id = 'piece'");
  s.track();
  EXPECT_TRUE(s.episodes().empty());
}

TEST(NegativeStock, RetiredProductsLoseTheirEpisodes) {
  Shop s;
  s.product("a", 0);
  s.product("b", 0);
  s.sell("a", 2000);
  s.sell("b", 2000);
  s.track();
  ASSERT_EQ(s.episodes().size(), 2u);
  s.exec("UPDATE products SET deleted_at = '2026-02-01T00:00:00.000Z' WHERE id = 'a'");
  s.product("pack-of-b", 0, "b", 6000);  // b gets a parent: still a base
  s.track();
  EXPECT_EQ(s.episodes().size(), 1u);
  EXPECT_TRUE(s.episodes().count("b"));
  // b becomes a package of a new base: no longer a base, its episode goes.
  s.product("c", 100000);
  s.exec("UPDATE products SET package_child_product_id = 'c', package_child_qty_milli = 1000 WHERE id = 'b'");
  s.track();
  EXPECT_TRUE(s.episodes().empty());
}

TEST(NegativeStock, EmptyDirtySetTouchesNothing) {
  Shop s;
  s.exec("PRAGMA foreign_keys = OFF");
  s.exec("INSERT INTO negative_stock_episodes VALUES ('gone', '2026-01-01T00:00:00.000Z')");
  int statements = 0;
  sqlite3_trace_v2(
      s.db.get(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void*) {
        ++*static_cast<int*>(ctx);
        return 0;
      },
      &statements);
  ASSERT_TRUE(recompute_negative_stock(s.db.get()));
  sqlite3_trace_v2(s.db.get(), 0, nullptr, nullptr);
  EXPECT_EQ(statements, 1);
  EXPECT_EQ(s.episodes().size(), 1u);  // stale row left for a run with work
}

TEST(NegativeStock, FailuresStopAndLeaveTheDirtySet) {
  Shop s;
  s.product("big", int64_t(1) << 53);
  s.exec("BEGIN");
  auto r = recompute_negative_stock(s.db.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Effective stock exceeds the safe integer range");
  EXPECT_EQ(s.dirty(), 1);
  s.exec("ROLLBACK");

  // Each case starts from one product sold into the negative and breaks one
  // step; the failure carries that step's label and stops there.
  const std::string refuse_episode_delete =
      "CREATE TRIGGER held BEFORE DELETE ON negative_stock_episodes BEGIN SELECT RAISE(ABORT, 'held'); END";
  struct Case {
    std::string break_sql;
    std::string message;
  };
  for (const Case& c : {
           Case{"DROP TABLE negative_stock_dirty", "Read stock tracking changes: no such table: negative_stock_dirty"},
           Case{"DROP VIEW effective_stock_balances",
                "Read changed effective stock: no such table: effective_stock_balances"},
           Case{"DROP TABLE negative_stock_episodes", "Track negative stock: no such table: negative_stock_episodes"},
           // Stock back above zero while its episode cannot be closed.
           Case{"UPDATE products SET stock_base_qty_milli = 5000 WHERE id = 'p';"
                "INSERT INTO negative_stock_episodes VALUES ('p', '2026-01-01T00:00:00.000Z');" +
                    refuse_episode_delete,
                "Resolve recovered stock: held"},
           // An episode of a product that no longer exists cannot be retired.
           Case{"INSERT INTO negative_stock_episodes VALUES ('gone', '2026-01-01T00:00:00.000Z');" +
                    refuse_episode_delete,
                "Remove retired stock episodes: held"},
           Case{"CREATE TRIGGER kept BEFORE DELETE ON negative_stock_dirty BEGIN SELECT RAISE(ABORT, 'kept'); END",
                "Finish stock tracking: kept"},
       }) {
    Shop t;
    t.product("p", 0);
    t.sell("p", 1000);
    t.exec(c.break_sql);
    t.exec("BEGIN");
    auto e = recompute_negative_stock(t.db.get());
    ASSERT_FALSE(e) << c.break_sql;
    EXPECT_EQ(e.error().message, c.message);
    EXPECT_FALSE(sqlite3_get_autocommit(t.db.get())) << c.message;  // the caller's transaction is still open
    t.exec("ROLLBACK");
  }
}

TEST(NegativeStock, RollsBackWithTheCallersTransaction) {
  Shop s;
  s.product("p", 0);
  s.exec("BEGIN");
  s.sell("p", 1000);
  ASSERT_TRUE(recompute_negative_stock(s.db.get()));
  EXPECT_EQ(s.episodes().size(), 1u);
  EXPECT_FALSE(sqlite3_get_autocommit(s.db.get()));  // never commits itself
  s.exec("ROLLBACK");
  EXPECT_TRUE(s.episodes().empty());
  EXPECT_EQ(s.dirty(), 1);  // the mark made before the transaction is back
}
