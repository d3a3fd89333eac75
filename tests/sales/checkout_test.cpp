// The checkout check: recomputed figures, refusals in their order, and the
// settlement the writer records.
#include <gtest/gtest.h>

#include <functional>

#include "sales/cart_fixture.hpp"
#include "sales/checkout.hpp"

using namespace vpos;
using vpos::testing::make_cart;
using vpos::testing::make_line;
using vpos::testing::pay;

namespace {
constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;
}  // namespace

// Both prices give an exact tie, with the even neighbour above 499.5 but below 502.5. Testing both
// tells half-to-even from a rule that goes one way on each tie.
TEST(Checkout, WeighedLinesRoundHalfToEven) {
  // 1.5 kg at 333: 499.5 -> 500; at 335: 502.5 -> 502.
  for (auto [price, gross] : {std::pair{333, 500}, std::pair{335, 502}}) {
    auto line = make_line(1500, price, 0, 0, std::nullopt, true);
    EXPECT_EQ(line.line_total, gross);
    auto cart = make_cart({line}, {pay("cash", gross)});
    EXPECT_TRUE(validate_checkout(cart)) << price;
    // Puts in the odd neighbour of the tie, 499 or 503, as half-down or half-up rounding would
    // give.
    cart.lines[0].line_total = gross == 500 ? 499 : 503;
    // Subtotal, total and payment move with the line total, so the cart still adds up and the
    // recomputed line is the one thing left to refuse.
    cart.totals.subtotal = cart.totals.total = cart.lines[0].line_total;
    cart.payments[0].amount = cart.totals.total;
    EXPECT_EQ(validate_checkout(cart).error().message, "Sale line totals are out of date");
  }
}

TEST(Checkout, TaxIsOnTheAmountAfterTheLineDiscountAndNotReducedByTheCartDiscount) {
  // Net 1005 at 14%: 140.7 -> 141. Net 1250 at 14%: exactly 175.
  auto a = make_line(1000, 1105, 100, 1400);
  EXPECT_EQ(a.tax_amount, 141);
  auto b = make_line(1000, 1250, 0, 1400);
  EXPECT_EQ(b.tax_amount, 175);
  // Cart discount 55 comes off the subtotal; tax stays 316.
  auto cart = make_cart({a, b}, {pay("card", 1005 + 1250 - 55 + 316)}, 55);
  auto s = validate_checkout(cart);
  ASSERT_TRUE(s) << s.error().message;
  // 2255 - 55 + 316. Taking the line discount off a second time would give 2416, and taxing the
  // 2200 left after the cart discount would give 2508.
  EXPECT_EQ(cart.totals.total, 2516);
}

// Change is what was tendered beyond the cash amounts: 300 paid with 500 and 200 paid with 200
// make 700 tendered and 200 change. Cash without a tendered figure counts as handed over exactly.
// Negative cash amounts add up to a positive refund, so -100 and -200 give 300.
TEST(Checkout, Settlements) {
  struct Case {
    const char* name;
    CommitSaleInput cart;
    // In order: cash tendered, change given, credit charged, cash refunded. Card and wallet
    // payments appear in none of them, so a sale paid by card expects four zeros.
    CheckoutSettlement want;
  } cases[] = {
      {"zero total without payments", make_cart({make_line(1000, 0)}, {}), {0, 0, 0, 0}},
      {"two cash payments with change",
       make_cart({make_line(1000, 500)}, {pay("cash", 300, 500), pay("cash", 200, 200)}),
       {700, 200, 0, 0}},
      {"cash without tendered", make_cart({make_line(2000, 250)}, {pay("cash", 500)}), {500, 0, 0, 0}},
      {"split cash card wallet credit",
       make_cart({make_line(4000, 250)},
                 {pay("cash", 100, 150), pay("card", 200, std::nullopt, "r"), pay("wallet", 300), pay("credit", 400)}),
       {150, 50, 400, 0}},
      {"refund in cash", make_cart({make_line(-1000, 450)}, {pay("cash", -450)}), {0, 0, 0, 450}},
      // A returned line's discount carries its sign; the stated discount
      // total (100 - 50) stays positive.
      {"discounted sale and discounted return",
       make_cart({make_line(1000, 600, 100), make_line(-1000, 500, -50)}, {pay("card", 50)}),
       {0, 0, 0, 0}},
      {"sale and return netting positive",
       make_cart({make_line(3000, 500), make_line(-1000, 400)}, {pay("cash", 1100, 2000)}),
       {2000, 900, 0, 0}},
      {"sale and return netting negative",
       make_cart({make_line(1000, 100), make_line(-1000, 400)}, {pay("cash", -100), pay("cash", -200)}),
       {0, 0, 0, 300}},
  };
  for (auto& c : cases) {
    // make_cart leaves the customer unset and credit without a customer is refused, so the case
    // that charges credit gets one here.
    if (c.want.credit_charged > 0) c.cart.customer_id = "cust-1";
    auto s = validate_checkout(c.cart);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(s->cash_tendered, c.want.cash_tendered) << c.name;
    EXPECT_EQ(s->change_given, c.want.change_given) << c.name;
    EXPECT_EQ(s->credit_charged, c.want.credit_charged) << c.name;
    EXPECT_EQ(s->cash_refunded, c.want.cash_refunded) << c.name;
  }
}

// Each case applies one edit to a valid cart and expects one exact text. Many edits break several
// rules at once, so the text also pins which check runs first: clearing the lines leaves totals
// and payment stale, yet the empty cart is what gets reported. Reordering the checks in
// validate_checkout can therefore fail cases here.
TEST(Checkout, Refusals) {
  // Builds a new cart on each call, so one case's edit cannot leak into the next.
  auto base = [] { return make_cart({make_line(1000, 1000)}, {pay("cash", 1000)}); };
  using Edit = std::function<void(CommitSaleInput&)>;
  struct Case {
    const char* error;
    Edit edit;
  } cases[] = {
      {"Missing checkout context", [](auto& c) { c.sale_id = " \t\xc2\xa0\xe3\x80\x80"; }},
      {"Missing checkout context", [](auto& c) { c.shift_id = ""; }},
      {"Missing checkout context", [](auto& c) { c.employee_id = "\xe2\x80\xa8"; }},
      {"Cannot commit an empty cart", [](auto& c) { c.lines.clear(); }},
      // The discount sign is checked before the lines.
      {"Sale discount cannot be negative",
       [](auto& c) {
         c.totals.discount_total = -1;
         c.lines[0].qty_milli = 0;
       }},
      {"Sale contains an invalid line", [](auto& c) { c.lines[0].title_snapshot = " \xe2\x80\x83"; }},
      {"Sale contains an invalid line", [](auto& c) { c.lines[0].qty_milli = 0; }},
      {"Sale contains an invalid line", [](auto& c) { c.lines[0].unit_price = -1; }},
      {"Sale contains an invalid line", [](auto& c) { c.lines[0].unit_cost = -1; }},
      {"Sale contains an invalid line", [](auto& c) { c.lines[0].tax_rate_bp = -1; }},
      {"Sale contains an invalid line", [](auto& c) { c.lines[0].tax_rate_bp = 10001; }},
      {"Sale quantity is too large", [](auto& c) { c.lines[0].qty_milli = kMin; }},
      {"Piece quantities must be whole units",
       [](auto& c) {
         c.lines[0].qty_milli = 1500;
         c.lines[0].is_weight_line = false;
       }},
      {"Amount is too large",
       [](auto& c) {
         // The product divided by 1000 is still far beyond int64. kMax is no multiple of 1000, so
         // the line has to count as weighed or the whole-unit rule would apply too.
         c.lines[0].qty_milli = kMax;
         c.lines[0].unit_price = kMax;
         c.lines[0].is_weight_line = true;
       }},
      {"Sale discount is too large", [](auto& c) { c.lines[0].line_discount = kMin; }},
      {"Sale line discount has the wrong sign",
       [](auto& c) {
         // The return is right with -50 and is then given +50. The totals still belong to the base
         // cart, so line checks must come before the totals check.
         c.lines = {make_line(1000, 600, 100), make_line(-1000, 500, -50)};
         c.lines[1].line_discount = 50;
       }},
      {"Sale line discount is out of date",
       [](auto& c) {
         c.lines[0] = make_line(1000, 500);
         c.lines[0].line_discount = 600;
       }},
      {"Sale line totals are out of date", [](auto& c) { c.lines[0].tax_amount = 1; }},
      {"Sale line totals are out of date", [](auto& c) { c.lines[0].line_total = 999; }},
      {"Sale subtotal is too large",
       [](auto& c) {
         // Each line total is kMax and fits alone, but two of them do not add up within int64. The
         // lines are assigned directly because make_cart would overflow while summing them.
         auto big = make_line(1000, kMax);
         c.lines = {big, big};
       }},
      {"Sale totals are out of date", [](auto& c) { c.totals.subtotal += 1; }},
      {"Sale totals are out of date", [](auto& c) { c.totals.tax_total += 1; }},
      {"Sale totals are out of date", [](auto& c) { c.totals.total += 1; }},
      // A cart discount above the subtotal; and with a zero subtotal, any.
      {"Sale totals are out of date",
       [](auto& c) {
         // 1000 - 1001 = -1, so the total agrees with its parts and the fault left to find is a
         // discount larger than the subtotal.
         c.totals.discount_total = 1001;
         c.totals.total = -1;
       }},
      {"Sale totals are out of date",
       [](auto& c) {
         c.lines[0] = make_line(1000, 0);
         c.totals = {0, 1, 0, -1};
       }},
      {"Sale totals are out of date",
       [](auto& c) {  // line discounts above the stated total
         // The line already takes off 100, so a stated 50 implies a cart discount of -50. The
         // total follows that sum, 900 + 50 = 950, which leaves the negative cart discount as the
         // fault.
         c.lines[0] = make_line(1000, 1000, 100);
         c.totals = {900, 50, 0, 950};
       }},
      {"Sale discount is out of date",
       [](auto& c) {
         // Working out the cart discount means subtracting the line's -1 from kMax, which lands
         // one past the largest int64.
         c.lines[0] = make_line(-1000, 1000, -1);
         c.totals.discount_total = kMax;
       }},
      {"Zero-total checkouts cannot have payments",
       [](auto& c) {
         c.lines[0] = make_line(1000, 0);
         c.totals = {0, 0, 0, 0};
       }},
      {"Payment amount cannot be zero", [](auto& c) { c.payments[0].amount = 0; }},
      {"Sale payments cannot be negative",
       [](auto& c) {
         c.payments = {pay("cash", 1100), pay("card", -100)};
       }},
      {"Refund payments must be negative",
       [](auto& c) {
         c.lines[0] = make_line(-1000, 1000);
         c.totals = {-1000, 0, 0, -1000};
         c.payments = {pay("cash", 1000)};
       }},
      {"Cash tendered is less than the amount due", [](auto& c) { c.payments[0].tendered = 999; }},
      {"Cash amount is too large",
       [](auto& c) {
         // The amounts add up to 1000 and each tendered figure covers its own amount, but the two
         // tendered figures overflow when added.
         c.payments = {pay("cash", 1, kMax), pay("cash", 999, kMax)};
       }},
      {"Refund cash payments cannot include tendered cash",
       [](auto& c) {
         c.lines[0] = make_line(-1000, 1000);
         c.totals = {-1000, 0, 0, -1000};
         c.payments = {pay("cash", -1000, 0)};
       }},
      {"Refund amount is too large",
       [](auto& c) {
         // kMin has the sign a refund needs, but no positive int64 can state it as cash refunded.
         c.lines[0] = make_line(-1000, 1000);
         c.totals = {-1000, 0, 0, -1000};
         c.payments = {pay("cash", kMin)};
       }},
      {"Credit refunds are not supported in mixed checkouts",
       [](auto& c) {
         c.lines[0] = make_line(-1000, 1000);
         c.totals = {-1000, 0, 0, -1000};
         c.payments = {pay("credit", -1000)};
       }},
      {"Credit amount is too large",
       [](auto& c) {
         c.payments = {pay("credit", kMax), pay("credit", 1)};
       }},
      {"Card and wallet refunds are not supported in mixed checkouts",
       [](auto& c) {
         c.lines[0] = make_line(-1000, 450);
         c.totals = {-450, 0, 0, -450};
         c.payments = {pay("card", -450)};
       }},
      {"Card and wallet refunds are not supported in mixed checkouts",
       [](auto& c) {
         c.lines[0] = make_line(-1000, 1000);
         c.totals = {-1000, 0, 0, -1000};
         c.payments = {pay("wallet", -1000)};
       }},
      {"Unsupported payment method", [](auto& c) { c.payments[0].method = "Cash"; }},
      {"Unsupported payment method", [](auto& c) { c.payments[0].method = "voucher"; }},
      {"Payment total is too large",
       [](auto& c) {
         c.payments = {pay("card", kMax), pay("wallet", 1)};
       }},
      {"Payments (900) do not match total (1000)", [](auto& c) { c.payments[0].amount = 900; }},
      {"Payments (0) do not match total (1000)", [](auto& c) { c.payments.clear(); }},
      // Only after the payments matched the total.
      {"Credit payment requires a customer", [](auto& c) { c.payments[0].method = "credit"; }},
      {"Payments (900) do not match total (1000)", [](auto& c) { c.payments[0] = pay("credit", 900); }},
  };
  for (auto& c : cases) {
    auto cart = base();
    c.edit(cart);
    auto r = validate_checkout(cart);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // The untouched base is valid, so every refusal above comes from its edit.
  EXPECT_TRUE(validate_checkout(base()));
}

// A negation that does not fit becomes an error in both helpers. checked_abs_money reports the
// text its caller passes in; apply_sale_sign has its own.
TEST(Checkout, MoneyHelpersAtTheirLimits) {
  EXPECT_EQ(*checked_abs_money(-5, "x"), 5);
  EXPECT_EQ(*checked_abs_money(kMax, "x"), kMax);
  EXPECT_EQ(*checked_abs_money(kMin + 1, "x"), kMax);
  EXPECT_EQ(checked_abs_money(kMin, "Sale quantity is too large").error().message, "Sale quantity is too large");
  EXPECT_EQ(*apply_sale_sign(7, 1), 7);
  EXPECT_EQ(*apply_sale_sign(7, -1), -7);
  // With sign 1 nothing is negated and kMin passes through. With -1 it would have to become 2^63,
  // one above kMax.
  EXPECT_EQ(*apply_sale_sign(kMin, 1), kMin);
  EXPECT_EQ(apply_sale_sign(kMin, -1).error().message, "Sale amount is too large");
}
