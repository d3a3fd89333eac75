#include "sales/checkout.hpp"

#include <limits>
#include <string>

#include "common/money.hpp"

namespace vpos {
namespace {

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool add(int64_t& acc, int64_t v) { return !__builtin_add_overflow(acc, v, &acc); }

}  // namespace

bool has_non_space(std::string_view s) {
  size_t k = 0;
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return true;  // not a character we can read: certainly not white space
    }
    if (k + n > s.size()) return true;
    for (size_t j = 1; j < n; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3F);
    if (!is_unicode_space(cp)) return true;
    k += n;
  }
  return false;
}

Result<int64_t> checked_abs_money(int64_t a, std::string_view message) {
  if (a == std::numeric_limits<int64_t>::min()) return fail(std::string(message));
  return a < 0 ? -a : a;
}

Result<int64_t> apply_sale_sign(int64_t a, int sign) {
  if (sign >= 0) return a;
  if (a == std::numeric_limits<int64_t>::min()) return fail("Sale amount is too large");
  return -a;
}

Result<CheckoutSettlement> validate_checkout(const CommitSaleInput& in) {
  if (!has_non_space(in.sale_id) || !has_non_space(in.shift_id) || !has_non_space(in.employee_id))
    return fail("Missing checkout context");
  if (in.lines.empty()) return fail("Cannot commit an empty cart");
  if (in.totals.discount_total < 0) return fail("Sale discount cannot be negative");

  int64_t s_net_sum = 0, s_disc_sum = 0, s_tax_sum = 0;
  for (const auto& line : in.lines) {
    if (!has_non_space(line.title_snapshot) || line.qty_milli == 0 || line.unit_price < 0 || line.unit_cost < 0 ||
        line.tax_rate_bp < 0 || line.tax_rate_bp > 10000)
      return fail("Sale contains an invalid line");
    const int sign = line.qty_milli > 0 ? 1 : -1;

    VPOS_TRY_ASSIGN(auto qty, checked_abs_money(line.qty_milli, "Sale quantity is too large"));
    if (qty % 1000 != 0 && !line.is_weight_line) return fail("Piece quantities must be whole units");

    VPOS_TRY_ASSIGN(auto gross, div_round_half_even(static_cast<__int128>(qty) * line.unit_price, 1000));

    VPOS_TRY_ASSIGN(auto disc, checked_abs_money(line.line_discount, "Sale discount is too large"));
    if (line.line_discount != 0 && (line.line_discount > 0 ? 1 : -1) != sign)
      return fail("Sale line discount has the wrong sign");
    if (disc > gross) return fail("Sale line discount is out of date");
    const int64_t net = gross - disc;  // both >= 0: cannot overflow

    // Tax is charged on the amount after the line discount.
    VPOS_TRY_ASSIGN(auto tax, div_round_half_even(static_cast<__int128>(net) * line.tax_rate_bp, 10000));

    VPOS_TRY_ASSIGN(auto s_tax, apply_sale_sign(tax, sign));
    VPOS_TRY_ASSIGN(auto s_net, apply_sale_sign(net, sign));
    VPOS_TRY_ASSIGN(auto s_disc, apply_sale_sign(disc, sign));

    if (line.tax_amount != s_tax || line.line_total != s_net) return fail("Sale line totals are out of date");

    if (!add(s_net_sum, s_net)) return fail("Sale subtotal is too large");
    if (!add(s_disc_sum, s_disc)) return fail("Sale discount is too large");
    if (!add(s_tax_sum, s_tax)) return fail("Sale tax is too large");
  }

  // Whatever part of the stated discount the line discounts do not explain is
  // the cart discount; it does not reduce the tax.
  int64_t cart;
  if (__builtin_sub_overflow(in.totals.discount_total, s_disc_sum, &cart)) return fail("Sale discount is out of date");
  int64_t total;
  if (__builtin_sub_overflow(s_net_sum, cart, &total) || !add(total, s_tax_sum)) return fail("Sale total is too large");
  if (in.totals.subtotal != s_net_sum || cart < 0 || in.totals.tax_total != s_tax_sum ||
      cart > std::max<int64_t>(s_net_sum, 0) || in.totals.total != total)
    return fail("Sale totals are out of date");

  if (total == 0 && !in.payments.empty()) return fail("Zero-total checkouts cannot have payments");

  int64_t p_all = 0, p_cash = 0, p_tendered = 0, p_credit = 0, p_refund = 0;
  for (const auto& p : in.payments) {
    if (p.amount == 0) return fail("Payment amount cannot be zero");
    if (total >= 0 && p.amount < 0) return fail("Sale payments cannot be negative");
    if (total < 0 && p.amount > 0) return fail("Refund payments must be negative");
    if (p.method == "cash") {
      if (p.amount > 0) {
        const int64_t tendered = p.tendered.value_or(p.amount);
        if (tendered < p.amount) return fail("Cash tendered is less than the amount due");
        if (!add(p_cash, p.amount) || !add(p_tendered, tendered)) return fail("Cash amount is too large");
      } else {
        if (p.tendered) return fail("Refund cash payments cannot include tendered cash");
        if (p.amount == std::numeric_limits<int64_t>::min() || !add(p_refund, -p.amount))
          return fail("Refund amount is too large");
      }
    } else if (p.method == "credit") {
      if (p.amount < 0) return fail("Credit refunds are not supported in mixed checkouts");
      if (!add(p_credit, p.amount)) return fail("Credit amount is too large");
    } else if (p.method == "card" || p.method == "wallet") {
      if (p.amount < 0) return fail("Card and wallet refunds are not supported in mixed checkouts");
    } else {
      return fail("Unsupported payment method");
    }
    if (!add(p_all, p.amount)) return fail("Payment total is too large");
  }
  if (p_all != total)
    return fail("Payments (" + std::to_string(p_all) + ") do not match total (" + std::to_string(in.totals.total) +
                ")");
  if (p_credit > 0 && !in.customer_id) return fail("Credit payment requires a customer");

  CheckoutSettlement s;
  s.cash_tendered = p_tendered;
  s.change_given = p_tendered > p_cash ? p_tendered - p_cash : 0;
  s.credit_charged = p_credit;
  s.cash_refunded = p_refund;
  return s;
}

}  // namespace vpos
