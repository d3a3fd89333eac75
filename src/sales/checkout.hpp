// Checkout validation: recomputes a cart from its line values and refuses it
// when any stated figure differs. A pure function of the input (no database,
// clock or session), so the UI's cart arithmetic and this check can be held to
// the same table of cases.
//
// One checkout may mix sold lines (positive quantity) and lines taken back
// (negative quantity); a negative total is a refund checkout, paid back in
// cash only.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "sales/sale_input.hpp"

namespace vpos {

// What the writer records of a valid checkout; every figure is 0 or more.
struct CheckoutSettlement {
  int64_t cash_tendered = 0;   // cash handed over on the positive cash payments
  int64_t change_given = 0;    // cash_tendered minus those payments' amounts
  int64_t credit_charged = 0;  // sum of the credit payments
  int64_t cash_refunded = 0;   // sum of |amount| of the negative cash payments
};

// |a|; fails with `message` only for INT64_MIN, which has no positive twin.
Result<int64_t> checked_abs_money(int64_t a, std::string_view message);

// a when sign >= 0, else -a; fails with "Sale amount is too large" for INT64_MIN.
Result<int64_t> apply_sale_sign(int64_t a, int sign);

// The first refusal, as the sentence the UI knows, or the settlement.
Result<CheckoutSettlement> validate_checkout(const CommitSaleInput& input);

// true when the text holds something other than Unicode white space.
bool has_non_space(std::string_view utf8);

}  // namespace vpos
