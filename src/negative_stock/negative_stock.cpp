#include "negative_stock/negative_stock.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "common/time.hpp"

namespace vpos {
namespace {

constexpr int64_t kTwo53 = int64_t(1) << 53;

// Each dirty product's family resolved down its package chain to the base
// product, with the base's effective stock. UNION stops at a cycle. Both the
// walk and the stock lookup start from the few dirty rows (each CROSS JOIN
// keeps that order): left to itself, the planner answers the DISTINCT by
// computing the view for the whole catalogue and probing the roots with it.
constexpr const char* kChangedStock = R"(
WITH RECURSIVE roots(product_id, child_id) AS (
  SELECT p.id, p.package_child_product_id
    FROM negative_stock_dirty AS d
    CROSS JOIN products AS p ON p.id = d.product_id
  UNION
  SELECT p.id, p.package_child_product_id
    FROM products AS p
    JOIN roots AS r ON p.id = r.child_id
)
SELECT DISTINCT b.product_id, b.qty_milli
  FROM roots AS r
  CROSS JOIN effective_stock_balances AS b ON b.product_id = r.product_id
 WHERE r.child_id IS NULL)";

}  // namespace

Result<> recompute_negative_stock(sqlite3* db) {
  StatementCache statements(db);
  return recompute_negative_stock(statements);
}

Result<> recompute_negative_stock(StatementCache& c) {
  {
    VPOS_TRY_ASSIGN(auto dirty, sql_int(c, "Read stock tracking changes", "SELECT COUNT(*) FROM negative_stock_dirty"));
    if (dirty.value_or(0) == 0) return {};
  }

  struct Row {
    std::string product_id;
    bool out_of_range;
    bool negative;
  };
  std::vector<Row> rows;
  {
    VPOS_TRY_ASSIGN(Stmt * st, sql_prepare(c, "Read changed effective stock", kChangedStock));
    for (;;) {
      VPOS_TRY_ASSIGN(bool more, sql_step(*st, "Read changed effective stock"));
      if (!more) break;
      Row r{st->text(0), false, false};
      // An integer overflow inside the view turns the value into a REAL.
      if (sqlite3_column_type(st->raw(), 1) == SQLITE_INTEGER) {
        int64_t q = st->int64(1);
        r.out_of_range = q >= kTwo53 || q <= -kTwo53;
        r.negative = q < 0;
      } else {
        double q = st->real(1);
        r.out_of_range = !(std::fabs(q) < 9007199254740992.0);
        r.negative = q < 0;
      }
      rows.push_back(std::move(r));
    }
  }

  const std::string since = now_rfc3339_millis();
  for (const auto& r : rows) {
    if (r.out_of_range) return fail("Effective stock exceeds the safe integer range");
    if (r.negative) {
      VPOS_TRY(sql_run(c, "Track negative stock",
                       "INSERT INTO negative_stock_episodes (product_id, negative_since) VALUES ($1, $2) "
                       "ON CONFLICT(product_id) DO NOTHING",
                       r.product_id, since));
    } else {
      VPOS_TRY(sql_run(c, "Resolve recovered stock", "DELETE FROM negative_stock_episodes WHERE product_id = $1",
                       r.product_id));
    }
  }

  VPOS_TRY(sql_run(c, "Remove retired stock episodes",
                   "DELETE FROM negative_stock_episodes WHERE NOT EXISTS ("
                   "SELECT 1 FROM products AS p WHERE p.id = negative_stock_episodes.product_id "
                   "AND p.deleted_at IS NULL AND p.package_child_product_id IS NULL)"));
  return sql_run(c, "Finish stock tracking", "DELETE FROM negative_stock_dirty");
}

}  // namespace vpos
