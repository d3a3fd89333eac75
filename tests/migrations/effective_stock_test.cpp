// effective_stock_balances reads only the sale items from the oldest unposted
// sale on. These tests hold it to the plain definition (every unposted item of
// the product's family, summed) over random shops, and check that the lookup
// the till makes per product really takes the short path.
#include <gtest/gtest.h>

#include <random>

#include "migrations/db_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// The balance as first defined: stock minus every unposted, live sale item of
// the product and of the packages above it, each in base units.
const std::string kReference = R"(
SELECT p.id AS product_id,
       p.title AS title,
       p.sku AS sku,
       p.unit AS unit,
       p.stock_base_qty_milli - COALESCE((
         WITH RECURSIVE family(member_id, factor) AS (
           SELECT p.id, 1
           UNION ALL
           SELECT parent.id, family.factor * (parent.package_child_qty_milli / 1000)
             FROM family
             JOIN products AS parent ON parent.package_child_product_id = family.member_id
         )
         SELECT SUM(si.qty_milli * family.factor)
           FROM family
           JOIN sale_items AS si ON si.product_id = family.member_id AND si.deleted_at IS NULL
           JOIN sales AS s ON s.id = si.sale_id
          WHERE s.status IN ('completed','refunded')
            AND s.stock_posted = 0
            AND s.deleted_at IS NULL
       ), 0) AS qty_milli
  FROM products AS p
 WHERE p.package_child_product_id IS NULL
   AND p.deleted_at IS NULL)";

std::vector<std::string> view_rows(sqlite3* db) {
  return rows_of(db, "SELECT product_id, title, sku, unit, qty_milli, typeof(qty_milli) "
                     "FROM effective_stock_balances ORDER BY product_id");
}

std::vector<std::string> reference_rows(sqlite3* db) {
  return rows_of(db, "SELECT product_id, title, sku, unit, qty_milli, typeof(qty_milli) FROM (" + kReference +
                         ") ORDER BY product_id");
}

// The per-product read the sale writer and the tracker make, for every product.
std::vector<std::string> lookups(sqlite3* db, const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& id : rows_of(db, "SELECT id FROM products ORDER BY id")) {
    auto rows = rows_of(db, "SELECT qty_milli FROM (" + source + ") WHERE product_id = '" + id + "'");
    out.push_back(id + "=" + (rows.empty() ? std::string("none") : rows.front()));
  }
  return out;
}

std::string random_id(std::mt19937& rng) {
  // Not time-ordered: unposted and posted sales interleave in id order.
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 12; ++i) id += hex[rng() % 16];
  return id;
}

// A shop of base products with package chains over them (some archived, some
// with a fractional or zero content), and sales of every kind: unposted,
// posted, voided, deleted, returns with negative quantities, deleted lines and
// lines without a product.
void seed_shop(sqlite3* db, std::mt19937& rng) {
  insert_basic_parents(db);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto product = Stmt::prepare(db,
                               "INSERT INTO products (id, sku, title, unit, stock_base_qty_milli, "
                               "package_child_product_id, package_child_qty_milli, deleted_at, created_at, updated_at) "
                               "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, 't', 't')");
  ASSERT_TRUE(product) << product.error().message;
  const char* units[] = {"piece", "kg", "meter", "liter"};
  const int64_t contents[] = {1000, 2500, 6000, 12000, 500, 24000};
  std::vector<std::string> ids = {"p1"};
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

  auto sale = Stmt::prepare(db,
                            "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, status, "
                            "stock_posted, deleted_at, created_at, updated_at) VALUES (?1, ?2, 's1', 'e1', 0, 0, ?3, "
                            "?4, ?5, 't', 't')");
  auto item = Stmt::prepare(db,
                            "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, "
                            "line_total, deleted_at, created_at, updated_at) VALUES (?1, ?2, ?3, 'x', ?4, 0, 0, ?5, "
                            "'t', 't')");
  ASSERT_TRUE(sale) << sale.error().message;
  ASSERT_TRUE(item) << item.error().message;
  const char* statuses[] = {"completed", "completed", "completed", "refunded", "voided"};
  for (int s = 0; s < 150; ++s) {
    std::string id = random_id(rng);
    const bool is_return = pick(6) == 0;
    sale->reset();
    sale->bind_all(id, int64_t(s + 1), is_return ? "refunded" : statuses[pick(5)], int64_t(pick(2)));
    sale->bind(5, pick(10) == 0 ? std::optional<std::string>("t") : std::nullopt);
    auto r = sale->run();
    ASSERT_TRUE(r) << r.error().message;
    for (int l = 0, lines = 1 + pick(4); l < lines; ++l) {
      int64_t qty = 1 + pick(5000);
      item->reset();
      item->bind_all(id + "-" + std::to_string(l), id);
      item->bind(3, pick(12) == 0 ? std::nullopt : std::optional<std::string>(ids[pick(int(ids.size()))]));
      item->bind(4, is_return ? -qty : qty);
      item->bind(5, pick(12) == 0 ? std::optional<std::string>("t") : std::nullopt);
      auto ri = item->run();
      ASSERT_TRUE(ri) << ri.error().message;
    }
  }
}

}  // namespace

TEST(EffectiveStock, MatchesThePlainDefinitionOverRandomShops) {
  // Each step changes which sales are unposted, down to none at all.
  const std::vector<std::pair<const char*, const char*>> steps = {
      {"as sold", ""},
      {"some sales posted",
       "UPDATE sales SET stock_posted = 1 WHERE stock_posted = 0 AND substr(id, 1, 1) < '8'"},
      {"some voided, some deleted, some lines deleted",
       "UPDATE sales SET status = 'voided' WHERE substr(id, 2, 1) IN ('0', '1', '2');"
       "UPDATE sales SET deleted_at = 't' WHERE substr(id, 2, 1) IN ('3', '4');"
       "UPDATE sale_items SET deleted_at = 't' WHERE substr(id, 3, 1) IN ('5', '6')"},
      {"a posted sale reopened, a deleted one restored",
       "UPDATE sales SET stock_posted = 0 WHERE id = (SELECT max(id) FROM sales WHERE stock_posted = 1);"
       "UPDATE sales SET deleted_at = NULL WHERE id = (SELECT min(id) FROM sales WHERE deleted_at IS NOT NULL)"},
      {"a package re-homed, a base archived",
       "UPDATE products SET package_child_product_id = 'b1' WHERE id = (SELECT min(id) FROM products "
       "WHERE deleted_at IS NOT NULL AND package_child_product_id IS NOT NULL);"
       "UPDATE products SET deleted_at = 't' WHERE id = 'b2'"},
      {"everything posted", "UPDATE sales SET stock_posted = 1"},
  };
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MigratedDb m;
    sqlite3* db = m.get();
    std::mt19937 rng(seed);
    seed_shop(db, rng);
    for (const auto& [name, sql] : steps) {
      SCOPED_TRACE(name);
      if (*sql) exec_ok(db, sql);
      auto expected = reference_rows(db);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(view_rows(db), expected);
      EXPECT_EQ(lookups(db, "SELECT * FROM effective_stock_balances"), lookups(db, kReference));
    }
  }
}

TEST(EffectiveStock, ProductLookupReadsOnlyItemsFromTheOldestUnpostedSale) {
  MigratedDb m;
  sqlite3* db = m.get();
  std::mt19937 rng(7);
  seed_shop(db, rng);
  auto plan = [&] {
    std::string all;
    for (const std::string& row :
         rows_of(db, "EXPLAIN QUERY PLAN SELECT qty_milli FROM effective_stock_balances WHERE product_id = 'b1'"))
      all += row + "\n";
    return all;
  };
  // Without statistics, as a shop's database runs, and with them: the items
  // are searched by product from the bound on, never by scanning sales.
  for (const char* stats : {"", "ANALYZE"}) {
    SCOPED_TRACE(*stats ? "with statistics" : "without statistics");
    if (*stats) exec_ok(db, stats);
    std::string p = plan();
    EXPECT_NE(p.find("SEARCH u USING INDEX idx_sales_unposted_stock"), std::string::npos) << p;
    EXPECT_NE(p.find("SEARCH si USING INDEX idx_sale_items_stock_product (product_id=? AND sale_id>?)"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.find("SCAN s"), std::string::npos) << p;
    EXPECT_EQ(p.find("AUTOMATIC"), std::string::npos) << p;
  }
}
