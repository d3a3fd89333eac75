// __storeSale: the native sale writer behind a re-check of the register's
// cart against the store's live catalogue. A register may have priced its
// cart from a copy of the catalogue that is no longer current; it gets a
// "refresh the cart" refusal instead of a sale at a stale price, tax or cost.
#include "common/sql_statements.hpp"
#include "pos_auth/permissions.hpp"
#include "sales/sale_input.hpp"
#include "store_service/engine/domain_host.hpp"

namespace vpos {
namespace {

Result<bool> sale_recorded(StatementCache& sc, const std::string& sale_id) {
  VPOS_TRY_ASSIGN(auto count, sql_int(sc, kNoLabel, "SELECT COUNT(*) FROM sales WHERE id=$1", sale_id));
  return count.value_or(0) > 0;
}

Result<> recheck_line(StatementCache& sc, const CommitSaleInput& input, const SaleLineInput& line) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_row(sc, kNoLabel,
                                     "SELECT selling_price,tax_rate_bp,cost_price FROM products WHERE id=$1 AND "
                                     "active=1 AND deleted_at IS NULL",
                                     line.product_id));
  if (!st) return fail("Product is unavailable; refresh the cart");
  const int64_t selling_price = st->int64(0), tax_rate_bp = st->int64(1), cost_price = st->int64(2);
  st->reset();
  if (cost_price != line.unit_cost) return fail("Product cost changed; refresh the cart");
  if (tax_rate_bp != line.tax_rate_bp) return fail("Product tax changed; refresh the cart");
  if (line.price_override) {
    VPOS_TRY_ASSIGN(auto allowed, has_permission(sc, input.employee_id, "price_override"));
    if (!allowed) return fail("Price override permission required");
  } else if (selling_price != line.unit_price) {
    return fail("Product price changed; refresh the cart");
  }
  return {};
}

Result<CommitSaleResult> checked_sale(StatementCache& sc, const CommitSaleInput& input, const SaleSession& session) {
  VPOS_TRY_ASSIGN(auto recorded, sale_recorded(sc, input.sale_id));
  // A recorded sale is answered by the writer from what it recorded.
  if (!recorded) {
    for (const SaleLineInput& line : input.lines) {
      if (line.qty_milli < 0) continue;  // a returned item keeps the price it was sold at
      VPOS_TRY(recheck_line(sc, input, line));
    }
  }
  return commit_sale_transaction(sc, input, session);
}

}  // namespace

Result<std::string> store_domain_commit_sale(SharedTransaction& shared, std::string_view text,
                                             const SaleSession& session) {
  VPOS_TRY_ASSIGN(auto input, decode_commit_sale_input_text(text));
  std::lock_guard hold(shared.lock());
  StoreTransaction& tx = shared.transaction();
  if (tx.ended_by_database()) return fail(kTransactionEndedByDatabase);
  tx.note_domain_write();
  auto result = checked_sale(tx.statements(), input, session);
  if (tx.ended_by_database()) return fail(kTransactionEndedByDatabase);
  if (!result) return std::unexpected(result.error());
  return commit_sale_result_json(*result).dump();
}

}  // namespace vpos
