// A package's stock movements add up to its stock on every register after
// the registers sold from one family while they could not reach each other:
// each counted its packages against a base that lacked the others' sales,
// and the host records what the merged base makes of the count. Real
// registers over loopback TCP on real database files.
#include <gtest/gtest.h>

#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/registers.hpp"
#include "lan_sync/sync_rounds.hpp"

using namespace vpos;
using vpos::testing::Register;

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Whole boxes of six in a base of tea pieces, in thousandths.
int64_t boxes_of(int64_t base) { return floor_div(floor_div(base, 1000), 6) * 1000; }

// A sale of pieces of tea posted as a shift's close posts it on this
// register: the base goes down, every node whose own count changed gets a
// movement of that change, and both rows take the new balance.
void post_sale(Register& r, const std::string& sale, int64_t pieces) {
  const int64_t before = r.shop.num("SELECT stock_base_qty_milli FROM products WHERE id = 'tea'");
  const int64_t after = before - pieces * 1000;
  auto movement = [&](const char* product, int64_t delta) {
    r.shop.exec(
        "INSERT INTO stock_movements(id, product_id, delta_milli, reason, reference_id, created_at) VALUES "
        "('m-" +
        std::string(product) + "-" + sale + "', '" + product + "', " + std::to_string(delta) + ", 'sale', '" + sale +
        "', '2026-02-01T10:00:00Z')");
  };
  movement("tea", after - before);
  if (boxes_of(after) != boxes_of(before)) movement("box", boxes_of(after) - boxes_of(before));
  r.shop.exec("UPDATE products SET stock_base_qty_milli = " + std::to_string(after) + ", stock_qty_milli = CASE id " +
              "WHEN 'tea' THEN " + std::to_string(after) + " ELSE " + std::to_string(boxes_of(after)) +
              " END WHERE id IN ('tea', 'box')");
}

void pair(Register& host, Register& client) {
  auto code = create_invite(host.app, host.token);
  ASSERT_TRUE(code);
  ASSERT_TRUE(pair_peer(client.app, host.endpoint(), code->get<std::string>(), client.token));
}

// Base, box count and the sum of the box's movements, and every movement id.
std::string stock_of(Register& r) {
  return r.shop.text(
      "SELECT (SELECT stock_base_qty_milli FROM products WHERE id = 'tea') || ' boxes ' || stock_qty_milli || "
      "' moved ' || (SELECT COALESCE(SUM(delta_milli), 0) FROM stock_movements WHERE product_id = 'box') "
      "FROM products WHERE id = 'box'");
}
std::string movements_of(Register& r) {
  return r.shop.text(
      "SELECT group_concat(id || ':' || product_id || ':' || delta_milli, ',') FROM "
      "(SELECT * FROM stock_movements ORDER BY id)");
}

}  // namespace

TEST(PackageCount, MovementsAddUpToTheCountAfterRegistersSoldApart) {
  Register host, east, west;
  host.shop.product("tea", 0);
  host.shop.product("box", 0, "tea", 6000);
  pair(host, east);
  pair(host, west);

  // Apart: each register sells from the full family at once, every one
  // counting "one box less" against its own base.
  struct Sale {
    Register* where;
    const char* id;
    int64_t pieces;
  };
  const Sale sales[] = {{&host, "s1", 1}, {&east, "s2", 1}, {&west, "s3", 1}, {&east, "s4", 4},
                        {&west, "s5", 7}, {&host, "s6", 6}, {&east, "s7", 2}};
  int64_t pieces = 0;
  for (const Sale& s : sales) {
    post_sale(*s.where, s.id, s.pieces);
    pieces += s.pieces;
  }
  for (int i = 0; i < 3; ++i)
    for (Register* r : {&east, &west, &host}) ASSERT_TRUE(run_lan_sync_round(r->app));

  const std::string expected = std::to_string(-pieces * 1000) + " boxes " + std::to_string(boxes_of(-pieces * 1000)) +
                               " moved " + std::to_string(boxes_of(-pieces * 1000));
  for (Register* r : {&host, &east, &west}) {
    EXPECT_EQ(stock_of(*r), expected) << (r == &host ? "host" : r == &east ? "east" : "west");
    EXPECT_EQ(movements_of(*r), movements_of(host));
  }
  // What the host recorded is one more movement of the box, of a sale.
  EXPECT_GE(host.shop.num("SELECT COUNT(*) FROM stock_movements WHERE product_id = 'box' AND reason = 'sale' AND "
                          "id NOT LIKE 'm-%'"),
            1);

  // Selling on after the merge keeps them agreeing.
  post_sale(east, "s8", 5);
  post_sale(host, "s9", 3);
  for (int i = 0; i < 2; ++i)
    for (Register* r : {&east, &west, &host}) ASSERT_TRUE(run_lan_sync_round(r->app));
  pieces += 8;
  const std::string later = std::to_string(-pieces * 1000) + " boxes " + std::to_string(boxes_of(-pieces * 1000)) +
                            " moved " + std::to_string(boxes_of(-pieces * 1000));
  for (Register* r : {&host, &east, &west}) EXPECT_EQ(stock_of(*r), later);
}
