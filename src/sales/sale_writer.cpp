/*
 * Records a checkout as one database transaction. commit_sale checks the session, takes the
 * connection's write lock, opens the transaction, and commits or rolls back around
 * commit_sale_transaction. That function first looks for a sale already recorded under the same id
 * and returns its result if the request matches. Otherwise it checks figures, shift, cashier,
 * permissions, stock and credit, takes a receipt number, inserts the rows and queues the sync
 * snapshots. It opens no transaction itself, so a direct caller must hold one and roll it back on
 * failure, because later steps can fail after rows are written.
 */
#include "sales/sale_writer.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/money.hpp"
#include "common/settings_rows.hpp"
#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "common/time.hpp"
#include "negative_stock/negative_stock.hpp"
#include "sales/db_columns.hpp"
#include "sales/sale_sync.hpp"

namespace vpos {

using namespace sales_detail;

namespace {

// A settings value, or nullopt when the key is absent.
Result<std::optional<std::string>> read_setting(StatementCache& sc, std::string_view key, std::string_view label) {
  auto value = setting_text(sc, key);
  if (!value) return wrap(label, value.error());
  return value;
}

// With no terminal_id stored the terminal is "legacy", and the shift lookup then needs a shift
// recorded under that same name.
Result<std::string> read_terminal_id(StatementCache& sc) {
  VPOS_TRY_ASSIGN(auto v, read_setting(sc, "terminal_id", "Read terminal identity"));
  return v.value_or("legacy");
}

// A decimal 64-bit integer: optional sign, then digits only.
std::optional<int64_t> parse_decimal_i64(std::string_view s) {
  // from_chars takes a '-' but not a '+'. Once a '+' is taken off, what is
  // left must start with a digit, or "+-5" would read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must reach the end of the text, so "12a" and "12 " are refused; a number outside the
  // 64-bit range is refused through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// ---------------------------------------------------------------------------
// Replay of a recorded checkout attempt

Result<std::optional<CommitSaleResult>> replay_committed_sale(StatementCache& sc, const CommitSaleInput& in,
                                                              const SaleSession& session) {
  // There are three outcomes. No live sale under this id gives nullopt and the checkout goes on; a
  // sale equal in the compared fields gives its recorded result; a difference fails with
  // kCheckoutAttemptConflict.
  VPOS_TRY_ASSIGN(auto st,
                  sql_prepare(sc, "Read checkout attempt",
                              "SELECT receipt_no, shift_id, employee_id, customer_id, subtotal, discount_total, "
                              "tax_total, total, status FROM sales WHERE id = ?1 AND deleted_at IS NULL"));
  st->bind(1, in.sale_id);
  VPOS_TRY_ASSIGN(auto row, sql_step(*st, "Read checkout attempt"));
  if (!row) return std::optional<CommitSaleResult>();

  auto receipt = column_int(*st, 0);
  if (!receipt) return wrap("Read committed receipt", receipt.error());
  VPOS_TRY_ASSIGN(auto shift, column_text(*st, 1));
  VPOS_TRY_ASSIGN(auto employee, column_text(*st, 2));
  VPOS_TRY_ASSIGN(auto customer, column_opt_text(*st, 3));
  // Filled from columns 4 to 7, so the indexes below follow the SELECT order: subtotal,
  // discount_total, tax_total, total.
  int64_t figures[4];
  for (int k = 0; k < 4; ++k) {
    VPOS_TRY_ASSIGN(auto v, column_int(*st, 4 + k));
    figures[k] = v;
  }
  VPOS_TRY_ASSIGN(auto status, column_text(*st, 8));

  const auto& t = in.totals;
  // A sale whose status has since changed from "completed" is a conflict, not a replay.
  // print_receipt is not compared, so a repeat that differs in that flag alone still replays.
  if (figures[0] != t.subtotal || figures[1] != t.discount_total || figures[2] != t.tax_total ||
      figures[3] != t.total || shift != in.shift_id || employee != in.employee_id || !same(customer, in.customer_id) ||
      status != "completed")
    return fail(kCheckoutAttemptConflict);

  // Stored rows are matched to input lines by position. The rows of one sale share a created_at,
  // so the id settles their order, and the match relies on ids sorting in the order in which they
  // were made.
  VPOS_TRY_ASSIGN(auto items,
                  sql_prepare(sc, "Read committed sale items",
                              "SELECT product_id, title_snapshot, qty_milli, unit_price, unit_cost, line_discount, "
                              "tax_rate_bp, tax_amount, line_total, is_weight_line FROM sale_items "
                              "WHERE sale_id = ?1 AND deleted_at IS NULL ORDER BY created_at, id"));
  items->bind(1, in.sale_id);
  size_t n = 0;
  for (;; ++n) {
    VPOS_TRY_ASSIGN(auto r, sql_step(*items, "Read committed sale items"));
    if (!r) break;
    // Catches more stored rows than input lines before in.lines is indexed; the test after the
    // loop catches fewer.
    if (n >= in.lines.size()) return fail(kCheckoutAttemptConflict);
    const auto& l = in.lines[n];
    VPOS_TRY_ASSIGN(auto product, column_opt_text(*items, 0));
    VPOS_TRY_ASSIGN(auto title, column_text(*items, 1));
    // v[k] is column k + 2, from qty_milli in v[0] to is_weight_line in v[7].
    int64_t v[8];
    for (int k = 0; k < 8; ++k) {
      VPOS_TRY_ASSIGN(auto c, column_int(*items, 2 + k));
      v[k] = c;
    }
    if (!same(product, l.product_id) || title != l.title_snapshot || v[0] != l.qty_milli || v[1] != l.unit_price ||
        v[2] != l.unit_cost || v[3] != l.line_discount || v[4] != l.tax_rate_bp || v[5] != l.tax_amount ||
        v[6] != l.line_total || (v[7] != 0) != l.is_weight_line)
      return fail(kCheckoutAttemptConflict);
  }
  if (n != in.lines.size()) return fail(kCheckoutAttemptConflict);

  VPOS_TRY_ASSIGN(auto pays, sql_prepare(sc, "Read committed sale payments",
                                         "SELECT method, amount, tendered, reference FROM sale_payments "
                                         "WHERE sale_id = ?1 AND deleted_at IS NULL ORDER BY created_at, id"));
  pays->bind(1, in.sale_id);
  n = 0;
  for (;; ++n) {
    VPOS_TRY_ASSIGN(auto r, sql_step(*pays, "Read committed sale payments"));
    if (!r) break;
    if (n >= in.payments.size()) return fail(kCheckoutAttemptConflict);
    const auto& p = in.payments[n];
    auto method = column_text(*pays, 0);
    if (!method) return std::unexpected(method.error());
    auto amount = column_int(*pays, 1);
    if (!amount) return std::unexpected(amount.error());
    auto tendered = column_opt_int(*pays, 2);
    if (!tendered) return std::unexpected(tendered.error());
    auto reference = column_opt_text(*pays, 3);
    if (!reference) return std::unexpected(reference.error());
    // tendered is compared as an optional, so an absent amount matches only an absent one, not 0.
    if (*method != p.method || *amount != p.amount || *tendered != p.tendered || !same(*reference, p.reference))
      return fail(kCheckoutAttemptConflict);
  }
  if (n != in.payments.size()) return fail(kCheckoutAttemptConflict);

  // The change is summed from the stored payments, so a replay reports what was recorded at the
  // time. COALESCE gives 0 for a sale without payments.
  VPOS_TRY_ASSIGN(auto change, sql_prepare(sc, "Read committed change",
                                           "SELECT COALESCE(SUM(change_given), 0) FROM sale_payments "
                                           "WHERE sale_id = ?1 AND deleted_at IS NULL"));
  change->bind(1, in.sale_id);
  // An aggregate without GROUP BY yields one row even when nothing matches, so only the error is
  // looked at here.
  VPOS_TRY(sql_step(*change, "Read committed change"));
  VPOS_TRY_ASSIGN(auto change_sum, column_int(*change, 0));

  // Asked again after the reads, because the caller returns a replay at once and does not reach
  // its own closing check.
  VPOS_TRY(check_sale_cashier(session, in));
  return std::optional<CommitSaleResult>(CommitSaleResult{in.sale_id, *receipt, change_sum});
}

// ---------------------------------------------------------------------------
// Stock

struct BaseUnits {
  // The product whose stock is drawn on; for a product that is not a package, that product itself.
  std::string base_id;
  // Units of the base product in one unit of the line's product, 1 when they are the same.
  int64_t factor = 1;
};

// Follows a product down its packaging chain to the family's base product.
// The product on the line must be live and, for a sold line, active; every
// package on the way must be live too (a deleted product has no stock row).
// A chain that reaches no base product is unavailable whatever its factors;
// only a chain that does is judged on its factor.
Result<BaseUnits> sale_stock_units(Stmt& st, const std::string& product_id, bool taken_back) {
  constexpr const char* label = "Read sale stock units";
  BaseUnits out;
  // Stops a chain that loops: with A packing B and B packing A, the second visit to A fails
  // instead of running on without end.
  std::set<std::string> visited;
  std::string current = product_id;
  __int128 factor = 1;
  bool factor_valid = true;  // out of range once is out for good: two negative steps make no valid pack
  bool first = true;
  for (;;) {
    if (!visited.insert(current).second) return fail("Product unavailable");
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and the same
    // statement serves every link of the chain.
    st.reset();
    st.bind(1, current);
    VPOS_TRY_ASSIGN(auto row, sql_step(st, label));
    if (!row) return fail("Product unavailable");
    auto active = column_int(st, 0);
    if (!active) return wrap(label, active.error());
    bool deleted = !st.is_null(1);
    if (deleted || (first && *active != 1 && !taken_back)) return fail("Product unavailable");
    auto child = column_opt_text(st, 2);
    if (!child) return wrap(label, child.error());
    // No child product means this is the base, and current already holds its id.
    if (!*child) break;
    auto child_qty = column_opt_int(st, 3);
    if (!child_qty) return wrap(label, child_qty.error());
    if (factor_valid) {
      // Quantities are in thousandths: a case of 12000 holding packs of 24000 gives 12 and then 12
      // * 24 = 288. A missing quantity, or one below 1000, counts as 0 and makes the factor
      // invalid. Multiplying only while the factor is in range keeps the product well inside 128
      // bits.
      factor *= static_cast<__int128>(child_qty->value_or(0) / 1000);
      factor_valid = factor >= 1 && factor <= kMaxSafeMoney;
    }
    current = **child;
    first = false;
  }
  if (!factor_valid) return fail("Invalid product stock units");
  out.base_id = current;
  out.factor = static_cast<int64_t>(factor);
  return out;
}

// Turns the lines into base units, nets them per base product and compares each net need with the
// available balance. Selling two boxes of 12 and taking back three single units needs 2000 * 12 -
// 3000 = 21000 thousandths of the base product. It only reads; no stock row is changed here.
Result<> check_stock(StatementCache& sc, const CommitSaleInput& in) {
  VPOS_TRY_ASSIGN(auto policy, read_setting(sc, "allow_negative_stock", "Read negative stock policy"));
  // An absent setting allows negative stock, while a stored value other than "1" forbids it.
  const bool negative_allowed = !policy || *policy == "1";

  VPOS_TRY_ASSIGN(auto units,
                  sql_prepare(sc, "Read sale stock units",
                              "SELECT active, deleted_at, package_child_product_id, package_child_qty_milli "
                              "FROM products WHERE id = ?1"));

  // One requirement per base product, summed over every line of its family.
  std::map<std::string, int64_t> required;
  // Saves walking the same chain twice. The direction belongs to the key because an inactive
  // product is accepted when taken back but not when sold, so one answer cannot serve both.
  std::map<std::pair<std::string, bool>, BaseUnits> seen;
  constexpr const char* too_large = "Sale stock quantity exceeds the safe integer range";
  for (const auto& line : in.lines) {
    // A line without a product has no stock to draw on.
    if (!line.product_id) continue;
    const bool taken_back = line.qty_milli < 0;
    auto key = std::make_pair(*line.product_id, taken_back);
    auto it = seen.find(key);
    if (it == seen.end()) {
      VPOS_TRY_ASSIGN(auto u, sale_stock_units(*units, *line.product_id, taken_back));
      it = seen.emplace(key, u).first;
    }
    const BaseUnits& u = it->second;
    int64_t base_qty;
    // The overflow test comes first, so the range test sees a true product.
    if (__builtin_mul_overflow(line.qty_milli, u.factor, &base_qty) || !is_safe_money(base_qty)) return fail(too_large);
    // The first line of a family creates its entry at 0; returned lines then lower the sum.
    int64_t& sum = required[u.base_id];
    if (__builtin_add_overflow(sum, base_qty, &sum) || !is_safe_money(sum)) return fail(too_large);
  }

  VPOS_TRY_ASSIGN(auto avail, sql_prepare(sc, "Read available sale stock",
                                          "SELECT qty_milli FROM effective_stock_balances WHERE product_id = ?1"));
  // Runs even when negative stock is allowed, so a base product without a balance row, or a result
  // outside the safe range, still refuses the sale.
  for (const auto& [base, need] : required) {
    avail->reset();
    avail->bind(1, base);
    VPOS_TRY_ASSIGN(auto row, sql_step(*avail, "Read available sale stock"));
    if (!row)
      return fail("Read available sale stock: no rows returned by a query that expected to return at least one row");
    VPOS_TRY_ASSIGN(auto have, column_int(*avail, 0));
    int64_t left;
    if (__builtin_sub_overflow(have, need, &left) || !is_safe_money(left)) return fail(too_large);
    // Only a net need can be refused. With -5000 in stock and a need of -1000, the balance left is
    // -4000 and the return still goes through.
    if (!negative_allowed && need > 0 && left < 0) return fail("There is not enough stock");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Customer credit

Result<> check_customer_credit(StatementCache& sc, const CommitSaleInput& in, const CheckoutSettlement& s) {
  // A sale without a customer has no account to check.
  if (!in.customer_id) return {};
  VPOS_TRY_ASSIGN(auto st,
                  sql_prepare(sc, "Read customer",
                              "SELECT balance, credit_limit FROM customers WHERE id = ?1 AND deleted_at IS NULL"));
  st->bind(1, *in.customer_id);
  VPOS_TRY_ASSIGN(auto row, sql_step(*st, "Read customer"));
  if (!row) return fail("Customer is no longer available");
  // The customer must still exist even when nothing is charged, but the balance and limit matter
  // only for a credit charge.
  if (s.credit_charged == 0) return {};

  auto balance = column_int(*st, 0);
  if (!balance) return wrap("Read customer balance", balance.error());
  auto limit = column_int(*st, 1);
  if (!limit) return wrap("Read customer credit limit", limit.error());
  if (*limit < 0 || !is_safe_money(*balance) || !is_safe_money(*limit))
    return fail("Customer financial record is invalid");

  // The stored balance must equal the sum of the ledger before anything is added to it, so an
  // account that already disagrees is not charged further.
  VPOS_TRY_ASSIGN(auto sum, sql_prepare(sc, "Read customer ledger balance",
                                        "SELECT COALESCE(SUM(delta), 0) FROM customer_ledger WHERE customer_id = ?1"));
  sum->bind(1, *in.customer_id);
  VPOS_TRY(sql_step(*sum, "Read customer ledger balance"));
  auto ledger = column_int(*sum, 0);
  if (!ledger) return wrap("Read customer ledger balance", ledger.error());
  if (!is_safe_money(*ledger) || *ledger != *balance)
    return fail("Customer balance does not reconcile with its ledger");

  int64_t next;
  if (__builtin_add_overflow(*balance, s.credit_charged, &next) || !is_safe_money(s.credit_charged) ||
      !is_safe_money(next))
    return fail("Customer balance is too large");
  // The new balance may reach the limit but not pass it: with a balance of 3000 and a limit of
  // 5000, a charge of 2000 passes and 2001 fails. The test for a limit below 1 refuses credit even
  // to a customer whose balance is negative.
  if (*limit < 1 || *limit < next) return fail("Credit limit exceeded");
  return {};
}

// ---------------------------------------------------------------------------
// Receipt number

struct ReceiptNumber {
  // The running part, which is what the receipt_no setting stores.
  int64_t counter = 0;
  // The number given to the sale: the counter alone, or terminal code * 1000000 + counter.
  int64_t receipt_no = 0;
};

// Reads, advances and stores the counter in the caller's transaction, so a rolled back sale gives
// its number back. The caller needs the write lock before this read, or two sales could see the
// same counter.
Result<ReceiptNumber> next_sale_receipt_no(StatementCache& sc) {
  VPOS_TRY_ASSIGN(auto stored, read_setting(sc, "receipt_no", "Read receipt counter"));
  int64_t counter = 0;
  if (stored) {
    auto v = parse_decimal_i64(*stored);
    // A counter that cannot be read stops the sale, since starting again from 0 could repeat
    // numbers. An absent one starts at 0, so the first receipt is 1.
    if (!v) return fail("Receipt counter is invalid");
    counter = *v;
  }
  VPOS_TRY_ASSIGN(auto code_text, read_setting(sc, "terminal_code", "Read terminal code"));
  std::optional<int64_t> prefix;
  if (code_text) {
    // Unlike the counter, a code that is not a positive number is ignored, and receipts are then
    // numbered without a prefix.
    auto c = parse_decimal_i64(*code_text);
    if (c && *c > 0) prefix = c;
  }
  // A counter that still holds a whole receipt number of this terminal
  // continues from its own part.
  if (prefix && counter / 1000000 == *prefix && counter % 1000000 >= 1) counter %= 1000000;
  // Must come before the increment, as overflow of a signed integer is undefined.
  if (counter == std::numeric_limits<int64_t>::max()) return fail("Receipt counter is exhausted");
  // With terminal code 3 and a stored 3000041, the counter has been cut to 41 and becomes 42 here;
  // the sale gets 3000042 and the setting 42.
  counter += 1;

  ReceiptNumber out;
  out.counter = counter;
  if (prefix) {
    // The terminal's part has six digits. One more than 999999 under code 3 would give 4000000,
    // which lies in the range of code 4.
    if (counter < 1 || counter > 999999) return fail("Terminal receipt counter is exhausted");
    int64_t base;
    if (__builtin_mul_overflow(*prefix, int64_t(1000000), &base) ||
        __builtin_add_overflow(base, counter, &out.receipt_no))
      return fail("Receipt counter is exhausted");
  } else {
    out.receipt_no = counter;
  }

  // Inserts the setting at the first receipt and overwrites it afterwards.
  VPOS_TRY_ASSIGN(auto st, sql_prepare(sc, "Update receipt counter",
                                       "INSERT INTO settings (key, value) VALUES ('receipt_no', ?1) "
                                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  st->bind(1, std::to_string(counter));
  VPOS_TRY(sql_run(*st, "Update receipt counter"));
  return out;
}

// A failed lookup passes its own error on; the given message is used only when the lookup worked
// and the permission is absent.
Result<> require_permission_key(StatementCache& sc, const std::string& employee_id, std::string_view key,
                                std::string message) {
  VPOS_TRY_ASSIGN(auto ok, has_permission(sc, employee_id, key));
  if (!ok) return fail(std::move(message));
  return {};
}

}  // namespace

// The grant is captured by reference, so it must outlive the returned session; the token is owned
// by the closure. Each call goes to require_session again, so the answer is not remembered from
// one check to the next.
SaleSession desktop_sale_session(DataAccessGrant& grant, std::optional<std::string> session_token) {
  return SaleSession{[&grant, token = std::move(session_token)]() -> Result<std::string> {
    VPOS_TRY_ASSIGN(auto s, require_session(grant, token));
    return s.employee_id;
  }};
}

// A session without a callback is refused, not skipped. The employee named in the input must be
// the one signed in, so a cart cannot be recorded in another cashier's name.
Result<> check_sale_cashier(const SaleSession& session, const CommitSaleInput& input) {
  if (!session.signed_in_employee) return fail(kSessionRequired);
  VPOS_TRY_ASSIGN(auto employee, session.signed_in_employee());
  if (employee != input.employee_id) return fail("Sale cashier does not match authenticated session");
  return {};
}

// For callers without kept statements: the cache lives for this one call, and the transaction is
// still theirs to open and end.
Result<CommitSaleResult> commit_sale_transaction(sqlite3* db, const CommitSaleInput& in, const SaleSession& session) {
  StatementCache statements(db);
  return commit_sale_transaction(statements, in, session);
}

Result<CommitSaleResult> commit_sale_transaction(StatementCache& sc, const CommitSaleInput& in,
                                                 const SaleSession& session) {
  // Every statement is back at its start when this returns, as a finalized
  // one would be: none may keep a read open once the caller's transaction ends.
  StatementCache::ResetGuard reset_on_return{sc};
  VPOS_TRY(check_sale_cashier(session, in));

  VPOS_TRY_ASSIGN(auto replay, replay_committed_sale(sc, in, session));
  // Comes before the validation below, so repeating a recorded checkout still succeeds after the
  // shift has closed, the stock has gone or the credit limit has been used up.
  if (replay) return *replay;

  VPOS_TRY_ASSIGN(auto settlement, validate_checkout(in));
  const CheckoutSettlement& s = settlement;

  VPOS_TRY_ASSIGN(auto terminal, read_terminal_id(sc));

  {
    // The shift has to be open and belong to this terminal; an open shift of another terminal is
    // reported the same way.
    VPOS_TRY_ASSIGN(auto st,
                    sql_prepare(sc, "Read shift",
                                "SELECT status FROM shifts WHERE id = ?1 AND terminal_id = ?2 AND deleted_at IS NULL"));
    st->bind(1, in.shift_id).bind(2, terminal);
    VPOS_TRY_ASSIGN(auto row, sql_step(*st, "Read shift"));
    if (!row || st->text(0) != "open") return fail("Sales require an open shift");
  }
  {
    VPOS_TRY_ASSIGN(auto st, sql_prepare(sc, "Read cashier",
                                         "SELECT 1 FROM employees WHERE id = ?1 AND active = 1 AND system_access = 1 "
                                         "AND deleted_at IS NULL"));
    st->bind(1, in.employee_id);
    VPOS_TRY_ASSIGN(auto row, sql_step(*st, "Read cashier"));
    if (!row) return fail("Cashier is not active");
  }

  VPOS_TRY(require_permission_key(sc, in.employee_id, "page_checkout", "Permission required: page_checkout"));
  // The extra permissions depend on what the cart does, so the lines are scanned once for returned
  // quantities and line discounts.
  bool any_return = false, any_line_discount = false;
  int64_t line_discounts = 0;  // validated: the sum fits
  for (const auto& l : in.lines) {
    any_return = any_return || l.qty_milli < 0;
    any_line_discount = any_line_discount || l.line_discount > 0;
    line_discounts += l.line_discount;
  }
  if (any_return) VPOS_TRY(require_permission_key(sc, in.employee_id, "refund_sale", "Refund permission required"));
  if (any_line_discount)
    VPOS_TRY(
        require_permission_key(sc, in.employee_id, "line_discount", "Discount permission required: line_discount"));
  // What the line discounts do not explain is a discount on the whole cart. A discount_total of
  // 500 with line discounts of 300 leaves 200, which needs cart_discount.
  if (in.totals.discount_total - line_discounts > 0)
    VPOS_TRY(
        require_permission_key(sc, in.employee_id, "cart_discount", "Discount permission required: cart_discount"));

  VPOS_TRY(check_stock(sc, in));

  VPOS_TRY_ASSIGN(auto sale_terminal, read_terminal_id(sc));

  VPOS_TRY(check_customer_credit(sc, in, s));

  // Writes the new counter, so it stands after the checks that can refuse the cart.
  VPOS_TRY_ASSIGN(auto receipt, next_sale_receipt_no(sc));

  // One stamp for all rows of the sale and for its snapshots, so the queued picture carries the
  // same times as the tables.
  const std::string stamp = now_rfc3339_millis();

  {
    VPOS_TRY_ASSIGN(auto st,
                    sql_prepare(sc, "Insert sale",
                                "INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, customer_id, "
                                "subtotal, discount_total, tax_total, total, status, stock_posted, created_at, "
                                "updated_at, is_synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'completed', "
                                "0, ?11, ?11, 0)"));
    st->bind(1, in.sale_id).bind(2, receipt.receipt_no).bind(3, sale_terminal).bind(4, in.shift_id);
    st->bind(5, in.employee_id).bind(6, in.customer_id).bind(7, in.totals.subtotal);
    st->bind(8, in.totals.discount_total).bind(9, in.totals.tax_total).bind(10, in.totals.total).bind(11, stamp);
    VPOS_TRY(sql_run(*st, "Insert sale"));
  }

  // Only a cancelled print job of this sale is set back to pending. No job is created here, and an
  // update that matches no row is not an error.
  if (in.print_receipt) {
    VPOS_TRY_ASSIGN(auto st, sql_prepare(sc, "Record explicit receipt print",
                                         "UPDATE receipt_print_jobs SET status = 'pending', updated_at = ?2 "
                                         "WHERE sale_id = ?1 AND status = 'cancelled'"));
    st->bind(1, in.sale_id).bind(2, stamp);
    VPOS_TRY(sql_run(*st, "Record explicit receipt print"));
  }

  // Gathers the ids and values as they are inserted, so the snapshot can be written without
  // reading the sale back.
  RecordedSale rec;
  // A pointer, not a copy, so rec is valid only as long as the caller's input.
  rec.input = &in;
  rec.receipt_no = receipt.receipt_no;
  rec.terminal_id = sale_terminal;
  rec.stamp = stamp;

  {
    VPOS_TRY_ASSIGN(
        auto st, sql_prepare(sc, "Insert sale item",
                             "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, "
                             "unit_cost, line_discount, tax_rate_bp, tax_amount, line_total, is_weight_line, "
                             "created_at, updated_at, is_synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                             "?11, ?12, ?13, ?13, 0)"));
    for (const auto& l : in.lines) {
      std::string id = new_record_id();
      st->reset();
      st->bind(1, id).bind(2, in.sale_id).bind(3, l.product_id).bind(4, l.title_snapshot);
      st->bind(5, l.qty_milli).bind(6, l.unit_price).bind(7, l.unit_cost).bind(8, l.line_discount);
      st->bind(9, l.tax_rate_bp).bind(10, l.tax_amount).bind(11, l.line_total);
      st->bind(12, int64_t(l.is_weight_line ? 1 : 0)).bind(13, stamp);
      VPOS_TRY(sql_run(*st, "Insert sale item"));
      // Moved only after the insert has run, so the text bound to the statement stays in place
      // until then. Pushing once per line keeps item_ids in step with in.lines.
      rec.item_ids.push_back(std::move(id));
    }
  }

  {
    VPOS_TRY_ASSIGN(auto st,
                    sql_prepare(sc, "Insert sale payment",
                                "INSERT INTO sale_payments (id, sale_id, method, amount, tendered, change_given, "
                                "reference, created_at, updated_at, is_synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                                "?8, ?8, 0)"));
    for (const auto& p : in.payments) {
      std::string id = new_record_id();
      int64_t change = 0;
      // Change arises only from a positive cash payment tendered above its amount: 2000 given for
      // 1750 records 250. Other methods, refunds and exact payments record 0.
      if (p.method == "cash" && p.amount > 0 && p.tendered && *p.tendered > p.amount) change = *p.tendered - p.amount;
      st->reset();
      st->bind(1, id).bind(2, in.sale_id).bind(3, p.method).bind(4, p.amount).bind(5, p.tendered);
      st->bind(6, change).bind(7, p.reference).bind(8, stamp);
      VPOS_TRY(sql_run(*st, "Insert sale payment"));
      rec.payment_ids.push_back(std::move(id));
      rec.payment_change.push_back(change);
    }
  }

  {
    VPOS_TRY_ASSIGN(auto st,
                    sql_prepare(sc, "Insert sale cash movement",
                                "INSERT INTO cash_movements (id, shift_id, amount, kind, reason, employee_id, "
                                "created_at, is_synced, reference_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)"));
    // The settlement gives up to three movements, which share one statement and differ in amount,
    // kind, reason and error label.
    struct Move {
      int64_t amount;
      const char* kind;
      const char* reason;
      const char* label;
    } moves[] = {
        {s.cash_tendered, "sale_cash", nullptr, "Insert sale cash movement"},
        {s.change_given, "change_due", nullptr, "Insert change movement"},
        {s.cash_refunded, "cash_out", "refund", "Insert refund cash movement"},
    };
    for (const auto& m : moves) {
      // Amounts are stored as positive figures with the direction told by the kind, and a zero
      // movement leaves no row.
      if (m.amount <= 0) continue;
      std::string id = new_record_id();
      st->reset();
      st->bind(1, id).bind(2, in.shift_id).bind(3, m.amount).bind(4, m.kind);
      if (m.reason) st->bind(5, m.reason);
      else st->bind(5, nullptr);
      st->bind(6, in.employee_id).bind(7, stamp).bind(8, in.sale_id);
      VPOS_TRY(sql_run(*st, m.label));
      rec.cash_movements.push_back(
          {std::move(id), m.amount, m.kind, m.reason ? std::optional<std::string>(m.reason) : std::nullopt});
    }
  }

  // Needs customer_id set whenever credit was charged. The ledger entry and the balance update
  // belong together: check_customer_credit compares the two at the next charge and would refuse it
  // if only one had been written.
  if (s.credit_charged > 0) {
    std::string id = new_record_id();
    VPOS_TRY_ASSIGN(
        auto st, sql_prepare(sc, "Insert customer ledger entry",
                             "INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, "
                             "note, created_at, is_synced) VALUES (?1, ?2, ?3, 'sale_charge', ?4, ?5, NULL, ?6, 0)"));
    st->bind(1, id).bind(2, *in.customer_id).bind(3, s.credit_charged).bind(4, in.sale_id);
    st->bind(5, in.employee_id).bind(6, stamp);
    VPOS_TRY(sql_run(*st, "Insert customer ledger entry"));

    VPOS_TRY_ASSIGN(
        auto up,
        sql_prepare(sc, "Update customer balance",
                    "UPDATE customers SET balance = balance + ?2, updated_at = ?3, is_synced = 0 WHERE id = ?1"));
    up->bind(1, *in.customer_id).bind(2, s.credit_charged).bind(3, stamp);
    VPOS_TRY(sql_run(*up, "Update customer balance"));

    // Carries the same values as the row just inserted, under the same keys that
    // customer_ledger_row_json gives for a row read back.
    rec.ledger_entry = json{{"id", id},
                            {"customer_id", *in.customer_id},
                            {"delta", s.credit_charged},
                            {"kind", "sale_charge"},
                            {"reference_id", in.sale_id},
                            {"employee_id", in.employee_id},
                            {"note", nullptr},
                            {"created_at", stamp}};

    // Has to follow both writes above, so that the snapshot shows the new balance and includes the
    // new entry.
    VPOS_TRY_ASSIGN(auto customer, customer_sync_snapshot(sc, *in.customer_id));
    if (customer) VPOS_TRY(enqueue_sale_sync(sc, "customer", *in.customer_id, *customer, stamp));
  }
  // Comes after the last insert into rec, since the snapshot takes its ids and movements from
  // there. The outbox row is written in the same transaction, so a rolled back sale queues
  // nothing.
  VPOS_TRY_ASSIGN(auto snapshot, sale_sync_snapshot(rec));
  VPOS_TRY(enqueue_sale_sync_text(sc, "sale", in.sale_id, snapshot, stamp));

  // Asks once more at the end; a session that ended during the work makes the sale fail and leaves
  // the caller to roll it back.
  VPOS_TRY(check_sale_cashier(session, in));
  // Runs while the new sale rows are already in the database, and a failure here fails the sale
  // too.
  VPOS_TRY(recompute_negative_stock(sc));

  return CommitSaleResult{in.sale_id, receipt.receipt_no, s.change_given};
}

Result<CommitSaleResult> commit_sale(const CommitSaleInput& input, const std::optional<std::string>& session_token,
                                     SaleConnection& connection, DataAccessGrant& data_access,
                                     const SaleCommandEnv& env) {
  const SaleSession session = desktop_sale_session(data_access, session_token);
  // Turns away a caller without a matching session before it waits for the write lock.
  VPOS_TRY(check_sale_cashier(session, input));

  // Held until the function returns, so sales through this connection run one after another.
  auto guard = connection.lock().write();

  VPOS_TRY_ASSIGN(auto path, resolve_business_database_path(env.business_database_path));
  VPOS_TRY_ASSIGN(auto statements, connection.statements(path));
  // The plain handle serves ROLLBACK, which is run directly and not through the kept statements.
  sqlite3* db = statements->db();
  // The transaction's own statements are kept with the writer's: parsing
  // BEGIN and COMMIT again at every sale would cost more than running them.
  auto run_kept = [&](std::string_view sql) -> Result<> {
    VPOS_TRY_ASSIGN(auto st, statements->get(sql));
    auto r = st->run();
    // Reset whether or not the run failed, so the kept statement is ready for the next sale.
    st->reset();
    return r;
  };

  auto attempt = [&]() -> Result<CommitSaleResult> {
    // Repeated because the wait for the lock may have been long enough for the session to end.
    VPOS_TRY(check_sale_cashier(session, input));
    // IMMEDIATE: take the write lock before the first read, so a writer on
    // another connection cannot slip in between this sale's checks and its
    // inserts, and a busy database waits out the busy time-out instead of
    // failing the upgrade from reader to writer.
    if (auto r = run_kept("BEGIN IMMEDIATE"); !r) return wrap("Start sale transaction", r.error());
    auto result = commit_sale_transaction(*statements, input, session);
    if (result) {
      // The last check before COMMIT. A failure replaces the good result, so the branch below
      // rolls the whole sale back.
      if (auto again = check_sale_cashier(session, input); !again) result = std::unexpected(again.error());
    }
    // The error already in hand is the one reported; the outcome of ROLLBACK is dropped so that it
    // cannot hide the cause.
    if (!result) {
      (void)sqlite_exec(db, "ROLLBACK");
      return result;
    }
    // SQLite can leave the transaction open when COMMIT fails, for instance when the database is
    // busy. Without the rollback the next BEGIN on this connection would fail.
    if (auto r = run_kept("COMMIT"); !r) {
      (void)sqlite_exec(db, "ROLLBACK");
      return wrap("Commit sale", r.error());
    }
    return result;
  };
  auto result = attempt();
  connection.settle();
  // The writer side stays held until the command returns; the wake-up below
  // never blocks, so holding it costs nothing.

  if (result) {
    // Called only after a successful commit, when the queued rows can be seen by other
    // connections. The callback is optional, and a replayed sale triggers it as well.
    if (env.notify_lan_sync) env.notify_lan_sync();
  } else {
    logger("app_lib::sales")->error("[checkout] Sale commit failed: {}", result.error().message);
  }
  return result;
}

}  // namespace vpos
