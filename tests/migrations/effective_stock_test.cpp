// effective_stock_balances reads each product's unposted sale quantity from
// unposted_sale_demand, a running sum the triggers keep. These tests hold it
// to the plain definition (every unposted item of the product's family,
// summed) over random shop histories (sales and returns in open and closed
// shifts, posting at shift close, voids, soft and hard deletes, lines edited
// or moved), over a database that already had sales when it was migrated, and
// check that the lookup the till makes per product reads no sale line at all.
#include <gtest/gtest.h>

#include <random>

#include "migrations/db_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

int64_t version_of(std::string_view description) {
  for (const auto& m : schema_migrations())
    if (m.description == description) return m.version;
  ADD_FAILURE() << "no migration " << description;
  return 0;
}

// The balance as first defined: stock minus every unposted, live sale item of
// the product and of the packages above it, each in base units. Read from the
// view as the migration that introduced it left it in a database (later
// migrations replace it with one over running sums).
const std::string& reference_query() {
  static const std::string sql = [] {
    TempDir dir;
    SqliteDb db = open_test_db(dir / "pos.db");
    const int64_t version = version_of("negative stock selling and durable attention episodes");
    if (auto r = run_migrations(db.get(), first_migrations(size_t(version))); !r) {
      ADD_FAILURE() << r.error().message;
      return std::string();
    }
    const std::string head = "CREATE VIEW effective_stock_balances AS";
    auto text = text_of(db.get(),
                        "SELECT sql FROM sqlite_master WHERE type = 'view' AND "
                        "name = 'effective_stock_balances'");
    if (!text || !text->starts_with(head)) {
      ADD_FAILURE() << "the first effective_stock_balances: " << text.value_or("none");
      return std::string();
    }
    return text->substr(head.size());
  }();
  return sql;
}

std::vector<std::string> view_rows(sqlite3* db) {
  return rows_of(db,
                 "SELECT product_id, title, sku, unit, qty_milli, typeof(qty_milli) "
                 "FROM effective_stock_balances ORDER BY product_id");
}

std::vector<std::string> reference_rows(sqlite3* db) {
  return rows_of(db, "SELECT product_id, title, sku, unit, qty_milli, typeof(qty_milli) FROM (" + reference_query() +
                         ") ORDER BY product_id");
}

std::string random_id(std::mt19937& rng) {
  // Not time-ordered: unposted and posted sales interleave in id order.
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 12; ++i) id += hex[rng() % 16];
  return id;
}

// The running sums themselves: per product, every counted line summed.
std::vector<std::string> demand_rows(sqlite3* db) {
  return rows_of(db, "SELECT product_id, qty_milli FROM unposted_sale_demand WHERE qty_milli <> 0 ORDER BY product_id");
}

std::vector<std::string> reference_demand_rows(sqlite3* db) {
  return rows_of(db,
                 "SELECT si.product_id, SUM(si.qty_milli) FROM sale_items AS si JOIN sales AS s ON s.id = si.sale_id "
                 "WHERE si.deleted_at IS NULL AND si.product_id IS NOT NULL AND s.status IN ('completed','refunded') "
                 "AND s.stock_posted = 0 AND s.deleted_at IS NULL GROUP BY si.product_id "
                 "HAVING SUM(si.qty_milli) <> 0 ORDER BY si.product_id");
}

void expect_matches_definition(sqlite3* db) {
  auto expected = reference_rows(db);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(view_rows(db), expected);
  EXPECT_EQ(demand_rows(db), reference_demand_rows(db));
}

struct Shop {
  std::vector<std::string> products;  // every product id, live or not
  std::vector<std::string> shifts;    // s1 is open, the others closed
  int receipts = 0;
};

// A shop of base products with package chains over them (some archived, some
// with a fractional or zero content).
void seed_catalogue(sqlite3* db, std::mt19937& rng, Shop& shop) {
  insert_basic_parents(db);
  exec_ok(db,
          "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at) "
          "VALUES ('s2', 'e1', 't', 0, 'closed', 't', 't'), ('s3', 'e1', 't', 0, 'closed', 't', 't')");
  shop.shifts = {"s1", "s2", "s3"};
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto product = Stmt::prepare(db,
                               "INSERT INTO products (id, sku, title, unit, stock_base_qty_milli, "
                               "package_child_product_id, package_child_qty_milli, deleted_at, created_at, updated_at) "
                               "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, 't', 't')");
  ASSERT_TRUE(product) << product.error().message;
  const char* units[] = {"piece", "kg", "meter", "liter"};
  const int64_t contents[] = {1000, 2500, 6000, 12000, 500, 24000};
  auto& ids = shop.products;
  ids = {"p1"};
  std::vector<std::string> open_parent;  // products still free to take a live package
  open_parent.push_back("p1");
  for (int b = 0; b < 12; ++b) {
    std::string id = "b" + std::to_string(b);
    product->reset();
    product->bind_all(id, "Base " + id, units[pick(4)], int64_t(pick(60001)) - 10000);
    product->bind(5, nullptr).bind(6, nullptr);
    product->bind(7, pick(6) == 0 ? std::optional<std::string>("t") : std::nullopt);
    auto r = product->run();
    ASSERT_TRUE(r) << r.error().message;
    ids.push_back(id);
    open_parent.push_back(id);
  }
  for (int k = 0; k < 18; ++k) {
    std::string id = "k" + std::to_string(k);
    const bool archived = pick(5) == 0;
    // A live package takes a product that has none yet; an archived one may
    // sit over any product.
    std::string child;
    if (archived) {
      child = ids[pick(int(ids.size()))];
    } else {
      if (open_parent.empty()) continue;
      size_t at = size_t(pick(int(open_parent.size())));
      child = open_parent[at];
      open_parent.erase(open_parent.begin() + std::ptrdiff_t(at));
    }
    product->reset();
    product->bind_all(id, "Package " + id, "piece", int64_t(pick(5000)), child, contents[pick(6)]);
    product->bind(7, archived ? std::optional<std::string>("t") : std::nullopt);
    auto r = product->run();
    ASSERT_TRUE(r) << r.error().message;
    ids.push_back(id);
    if (!archived) open_parent.push_back(id);
  }
}

// One sale with 1 to 4 lines, some without a product, some deleted; a return
// (status refunded) carries negative quantities.
void add_sale(sqlite3* db, std::mt19937& rng, Shop& shop, const std::string& shift, const char* status, bool posted,
              bool deleted) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::string id = random_id(rng);
  const bool is_return = std::string(status) == "refunded";
  auto sale = Stmt::prepare(db,
                            "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, status, "
                            "stock_posted, deleted_at, created_at, updated_at) VALUES (?1, ?2, ?3, 'e1', 0, 0, ?4, "
                            "?5, ?6, 't', 't')");
  ASSERT_TRUE(sale) << sale.error().message;
  sale->bind_all(id, int64_t(++shop.receipts), shift, status, int64_t(posted ? 1 : 0));
  sale->bind(6, deleted ? std::optional<std::string>("t") : std::nullopt);
  auto r = sale->run();
  ASSERT_TRUE(r) << r.error().message;
  auto item = Stmt::prepare(db,
                            "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, "
                            "line_total, deleted_at, created_at, updated_at) VALUES (?1, ?2, ?3, 'x', ?4, 0, 0, ?5, "
                            "'t', 't')");
  ASSERT_TRUE(item) << item.error().message;
  for (int l = 0, lines = 1 + pick(4); l < lines; ++l) {
    int64_t qty = 1 + pick(5000);
    item->reset();
    item->bind_all(id + "-" + std::to_string(l), id);
    item->bind(3, pick(12) == 0 ? std::nullopt
                                : std::optional<std::string>(shop.products[size_t(pick(int(shop.products.size())))]));
    item->bind(4, is_return ? -qty : qty);
    item->bind(5, pick(12) == 0 ? std::optional<std::string>("t") : std::nullopt);
    auto ri = item->run();
    ASSERT_TRUE(ri) << ri.error().message;
  }
}

// Sales of every kind in every shift: unposted and posted, voided, deleted,
// returns with negative quantities. Not time-ordered ids: unposted and posted
// sales interleave in id order.
void seed_sales(sqlite3* db, std::mt19937& rng, Shop& shop, int count) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char* statuses[] = {"completed", "completed", "completed", "refunded", "voided"};
  for (int s = 0; s < count; ++s) {
    const std::string& shift = shop.shifts[size_t(pick(3))];
    add_sale(db, rng, shop, shift, statuses[pick(5)], shift != "s1" && pick(3) != 0, pick(10) == 0);
  }
}

// One random step of a shop's history, as the operations (or a repair by
// hand) write it.
std::string random_step(sqlite3* db, std::mt19937& rng, Shop& shop) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto some = [&](const char* table) { return random_row_id(db, rng, table); };
  const std::string product = shop.products[size_t(pick(int(shop.products.size())))];
  switch (pick(14)) {
    case 0:
    case 1: add_sale(db, rng, shop, "s1", "completed", false, false); return "sale in the open shift";
    case 2: add_sale(db, rng, shop, "s1", "refunded", false, false); return "return in the open shift";
    case 3: exec_ok(db, "UPDATE sales SET status = 'voided' WHERE id = '" + some("sales") + "'"); return "void";
    case 4: {
      // A shift close posts its sales and returns; a new shift opens.
      const std::string shift = shop.shifts[size_t(pick(int(shop.shifts.size())))];
      exec_ok(db, "UPDATE sales SET stock_posted = 1 WHERE shift_id = '" + shift +
                      "' AND stock_posted = 0 AND status IN ('completed','refunded') AND deleted_at IS NULL");
      return "shift close";
    }
    case 5:
      exec_ok(db, "UPDATE sales SET stock_posted = 1 - stock_posted WHERE id = '" + some("sales") + "'");
      return "posting flipped";
    case 6:
      exec_ok(db, "UPDATE sales SET deleted_at = CASE WHEN deleted_at IS NULL THEN 't' END WHERE id = '" +
                      some("sales") + "'");
      return "sale deleted or restored";
    case 7:
      exec_ok(db, "UPDATE sale_items SET qty_milli = qty_milli * 2 - 7 WHERE id = '" + some("sale_items") + "'");
      return "line quantity changed";
    case 8:
      exec_ok(db, "UPDATE sale_items SET product_id = " + (pick(5) ? "'" + product + "'" : std::string("NULL")) +
                      " WHERE id = '" + some("sale_items") + "'");
      return "line product changed";
    case 9:
      exec_ok(db, "UPDATE sale_items SET deleted_at = CASE WHEN deleted_at IS NULL THEN 't' END WHERE id = '" +
                      some("sale_items") + "'");
      return "line deleted or restored";
    case 10:
      exec_ok(db, "UPDATE sale_items SET sale_id = '" + some("sales") + "' WHERE id = '" + some("sale_items") + "'");
      return "line moved to another sale";
    case 11: exec_ok(db, "DELETE FROM sale_items WHERE id = '" + some("sale_items") + "'"); return "line removed";
    case 12: {
      // A copy written without foreign keys may bring the lines before their sale.
      const std::string sale = random_id(rng);
      exec_ok(db,
              "PRAGMA foreign_keys = OFF;"
              "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, "
              "created_at, updated_at) VALUES ('" +
                  sale + "-0', '" + sale + "', '" + product +
                  "', 'x', 1500, 0, 0, 't', 't');"
                  "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, created_at, "
                  "updated_at) VALUES ('" +
                  sale + "', " + std::to_string(++shop.receipts) +
                  ", 's1', 'e1', 0, 0, 't', 't');"
                  "PRAGMA foreign_keys = ON");
      return "lines written before their sale";
    }
    default: {
      // The cascade deletes the lines after the sale row is gone.
      const std::string sale = some("sales");
      exec_ok(db, "DELETE FROM receipt_print_jobs WHERE sale_id = '" + sale + "'; DELETE FROM sales WHERE id = '" +
                      sale + "'");
      return "sale removed with its lines";
    }
  }
}

}  // namespace

TEST(EffectiveStock, MatchesThePlainDefinitionOverRandomShopHistories) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MigratedDb m;
    sqlite3* db = m.get();
    std::mt19937 rng(seed);
    Shop shop;
    seed_catalogue(db, rng, shop);
    seed_sales(db, rng, shop, 150);
    expect_matches_definition(db);
    for (int step = 0; step < 60; ++step) {
      std::string what = random_step(db, rng, shop);
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      expect_matches_definition(db);
      if (HasFailure()) return;
    }
    // Packaging changes move demand between families, not between products.
    exec_ok(db,
            "UPDATE products SET package_child_product_id = 'b1' WHERE id = (SELECT min(id) FROM products "
            "WHERE deleted_at IS NOT NULL AND package_child_product_id IS NOT NULL);"
            "UPDATE products SET deleted_at = 't' WHERE id = 'b2'");
    expect_matches_definition(db);
    exec_ok(db, "UPDATE sales SET stock_posted = 1");
    expect_matches_definition(db);
    EXPECT_TRUE(demand_rows(db).empty());
  }
}

TEST(EffectiveStock, AShopWithSalesBeforeTheMigrationStartsWithTheirSums) {
  const int64_t version = version_of("keep each product's unposted sale quantity as a running sum");
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    SqliteDb db = open_test_db(dir / "pos.db");
    ASSERT_TRUE(run_migrations(db.get(), first_migrations(size_t(version - 1))));
    std::mt19937 rng(seed);
    Shop shop;
    seed_catalogue(db.get(), rng, shop);
    seed_sales(db.get(), rng, shop, 150);
    auto before = reference_rows(db.get());
    ASSERT_TRUE(run_migrations(db.get()));
    EXPECT_EQ(view_rows(db.get()), before);
    expect_matches_definition(db.get());
    for (int step = 0; step < 10; ++step) random_step(db.get(), rng, shop);
    expect_matches_definition(db.get());
  }
}

TEST(EffectiveStock, ProductLookupReadsNoSaleLine) {
  MigratedDb m;
  sqlite3* db = m.get();
  std::mt19937 rng(7);
  Shop shop;
  seed_catalogue(db, rng, shop);
  seed_sales(db, rng, shop, 150);
  auto plan = [&] {
    std::string all;
    for (const std::string& row :
         rows_of(db, "EXPLAIN QUERY PLAN SELECT qty_milli FROM effective_stock_balances WHERE product_id = 'b1'"))
      all += row + "\n";
    return all;
  };
  // Without statistics, as a shop's database runs, and with them: each family
  // member's sum is found by its key; the open shift's lines are never read.
  for (const char* stats : {"", "ANALYZE"}) {
    SCOPED_TRACE(*stats ? "with statistics" : "without statistics");
    if (*stats) exec_ok(db, stats);
    std::string p = plan();
    EXPECT_NE(p.find("SEARCH d USING PRIMARY KEY (product_id=?)"), std::string::npos) << p;
    EXPECT_EQ(p.find("sale_items"), std::string::npos) << p;
    EXPECT_EQ(p.find("SCAN s"), std::string::npos) << p;
    EXPECT_EQ(p.find("AUTOMATIC"), std::string::npos) << p;
  }
}
