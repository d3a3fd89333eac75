// Builders for sale inputs in tests: lines whose stated figures are already
// right, so a test changes only the one figure it is about.
#pragma once

#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/money.hpp"
#include "sales/sale_input.hpp"

namespace vpos::testing {

// A catalogue line: qty in thousandths, price per unit, discount with the
// quantity's sign, tax in basis points on the amount after the discount.
inline SaleLineInput make_line(int64_t qty_milli, int64_t unit_price, int64_t line_discount = 0,
                               int64_t tax_rate_bp = 0, std::optional<std::string> product_id = std::nullopt,
                               bool weight = false) {
  SaleLineInput l;
  l.product_id = std::move(product_id);
  l.title_snapshot = "Item";
  l.qty_milli = qty_milli;
  l.unit_price = unit_price;
  l.unit_cost = unit_price / 2;
  l.line_discount = line_discount;
  l.tax_rate_bp = tax_rate_bp;
  l.is_weight_line = weight || (qty_milli % 1000 != 0);
  int64_t aq = qty_milli < 0 ? -qty_milli : qty_milli;
  int64_t gross = *div_round_half_even(static_cast<__int128>(aq) * unit_price, 1000);
  int64_t net = gross - (line_discount < 0 ? -line_discount : line_discount);
  int64_t tax = *div_round_half_even(static_cast<__int128>(net) * tax_rate_bp, 10000);
  int sign = qty_milli < 0 ? -1 : 1;
  l.line_total = sign * net;
  l.tax_amount = sign * tax;
  return l;
}

inline PaymentInput pay(std::string method, int64_t amount, std::optional<int64_t> tendered = std::nullopt,
                        std::optional<std::string> reference = std::nullopt) {
  return PaymentInput{std::move(method), amount, tendered, std::move(reference)};
}

// Totals follow from the lines and the cart discount.
inline CommitSaleInput make_cart(std::vector<SaleLineInput> lines, std::vector<PaymentInput> payments,
                                 int64_t cart_discount = 0) {
  CommitSaleInput in;
  in.sale_id = new_record_id();
  in.shift_id = "shift-1";
  in.employee_id = "emp-1";
  in.lines = std::move(lines);
  in.payments = std::move(payments);
  int64_t sub = 0, disc = 0, tax = 0;
  for (const auto& l : in.lines) {
    sub += l.line_total;
    disc += l.line_discount;
    tax += l.tax_amount;
  }
  in.totals = SaleTotals{sub, disc + cart_discount, tax, sub - cart_discount + tax};
  return in;
}

inline int64_t total_of(const CommitSaleInput& in) { return in.totals.total; }

}  // namespace vpos::testing
