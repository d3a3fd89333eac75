// The shared money case table, run through the native helpers.
//
// tests/data/money_cases.json is one JSON array; the JavaScript money helpers
// are checked against the same file. Every number is a decimal string (values
// pass 2^53 and 2^64). Each case is one object:
//   {"op":"roundDiv","n":N,"d":D,"expect":Q}        N / D rounded half to even (D > 0)
//   {"op":"roundDiv","n":N,"d":D,"error":"Amount is too large"}
//                                                    the quotient leaves the signed 64-bit range
//   {"op":"tax","amount":A,"rateBp":R,"expect":T}   T = roundDiv(A * R, 10000)
//   {"op":"lineAmount","qtyMilli":Q,"unitPrice":P,"expect":L}
//                                                    L = roundDiv(Q * P, 1000)
// An optional "note" says why a case is there. Helpers limited to safe
// integers skip the cases whose inputs or results lie outside that range.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/canonical_json.hpp"
#include "common/money.hpp"
#include "sales/checkout.hpp"
#include "sales/cart_fixture.hpp"

using namespace vpos;

namespace {

__int128 big(const json& v) {
  std::string s = v.get<std::string>();
  bool neg = !s.empty() && s[0] == '-';
  __int128 r = 0;
  for (size_t i = neg ? 1 : 0; i < s.size(); ++i) r = r * 10 + (s[i] - '0');
  return neg ? -r : r;
}

json load_cases() {
  std::ifstream f(std::string(VORTHANE_SOURCE_DIR) + "/tests/data/money_cases.json");
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = parse_json_strict(ss.str());
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc : json::array();
}

std::string describe(const json& c) { return c.dump(); }

}  // namespace

TEST(MoneyTable, RoundingHelperMatchesEveryCase) {
  json cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string op = c.at("op");
    __int128 n, d;
    if (op == "roundDiv") {
      n = big(c.at("n"));
      d = big(c.at("d"));
    } else if (op == "tax") {
      n = big(c.at("amount")) * big(c.at("rateBp"));
      d = 10000;
    } else if (op == "lineAmount") {
      n = big(c.at("qtyMilli")) * big(c.at("unitPrice"));
      d = 1000;
    } else {
      ADD_FAILURE() << "unknown op " << describe(c);
      continue;
    }
    auto r = div_round_half_even(n, d);
    if (c.contains("error")) {
      ASSERT_FALSE(r.has_value()) << describe(c);
      EXPECT_EQ(r.error().message, c.at("error").get<std::string>()) << describe(c);
    } else {
      ASSERT_TRUE(r.has_value()) << describe(c);
      EXPECT_EQ(__int128(*r), big(c.at("expect"))) << describe(c);
    }
  }
}

// The checkout check must reach the same figures when the case is put to it
// as a one-line cart: a stated figure equal to the table passes, one off fails.
TEST(MoneyTable, CheckoutAgreesOnLineAndTaxCases) {
  json cases = load_cases();
  int checked = 0;
  for (const auto& c : cases) {
    std::string op = c.at("op");
    SaleLineInput line = vpos::testing::make_line(1000, 0);
    bool tax_case = op == "tax";
    if (op == "lineAmount") {
      __int128 q = big(c.at("qtyMilli")), p = big(c.at("unitPrice"));
      if (p < 0 || q == 0) continue;
      line.qty_milli = int64_t(q);
      line.unit_price = int64_t(p);
      line.is_weight_line = true;
      line.line_total = int64_t(big(c.at("expect")));
      line.tax_amount = 0;
    } else if (tax_case) {
      __int128 a = big(c.at("amount")), bp = big(c.at("rateBp"));
      if (a == 0 || bp > 10000) continue;
      line.qty_milli = a < 0 ? -1000 : 1000;
      line.unit_price = int64_t(a < 0 ? -a : a);
      line.line_total = int64_t(a);
      line.tax_rate_bp = int64_t(bp);
      line.tax_amount = int64_t(big(c.at("expect")));
    } else {
      continue;
    }
    line.unit_cost = 0;
    auto cart = vpos::testing::make_cart({line}, {});
    int64_t total = cart.totals.total;
    if (total > 0) cart.payments = {vpos::testing::pay("card", total)};
    if (total < 0) cart.payments = {vpos::testing::pay("cash", total)};
    auto ok = validate_checkout(cart);
    EXPECT_TRUE(ok.has_value()) << describe(c) << " " << (ok ? "" : ok.error().message);

    auto off = cart;
    if (tax_case) off.lines[0].tax_amount += 1;
    else off.lines[0].line_total += 1;
    auto bad = validate_checkout(off);
    ASSERT_FALSE(bad.has_value()) << describe(c);
    EXPECT_EQ(bad.error().message, "Sale line totals are out of date") << describe(c);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}
