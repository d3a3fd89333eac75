// Decoding of the sale writer's input records and the result's key order.
#include <gtest/gtest.h>

#include "common/canonical_json.hpp"
#include "sales/sale_input.hpp"

using namespace vpos;

namespace {

// The parts agree with each other: 2 units at 500 make 1000, 14% tax is 140, and the payment
// covers 1140. The optional priceOverride is left out, which is why the full decode expects it
// unset.
const char* kLine = R"({"productId":"p1","titleSnapshot":"Tea","qtyMilli":2000,"unitPrice":500,"unitCost":300,)"
                    R"("lineDiscount":0,"taxRateBp":1400,"taxAmount":140,"lineTotal":1000,"isWeightLine":false})";
const char* kTotals = R"({"subtotal":1000,"discountTotal":0,"taxTotal":140,"total":1140})";
const char* kPayment = R"({"method":"cash","amount":1140,"tendered":2000,"reference":null})";

// Wraps the parts into one document, so a test can swap a single part and keep the rest valid. The
// strings are pasted in as raw JSON, which lets a case put a number where an object belongs.
// extra_fields lands behind the payments array and must start with its own comma.
std::string input_with(const std::string& extra_fields, const std::string& line = kLine,
                       const std::string& payment = kPayment, const std::string& totals = kTotals) {
  return R"({"saleId":"s1","shiftId":"sh1","employeeId":"e1","lines":[)" + line + R"(],"totals":)" + totals +
         R"(,"payments":[)" + payment + "]" + extra_fields + "}";
}

// Both reading paths must agree: the parsed value (dispatcher) and the text
// (store host). Cases with a repeated key only make sense on the text path.
Result<CommitSaleInput> both(const std::string& text) {
  // The text result is the one returned, and the parsed value is compared against it. Parsing runs
  // without exceptions and yields a discarded value for broken JSON, in which case there is
  // nothing to compare.
  auto from_text = decode_commit_sale_input_text(text);
  auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    auto from_value = decode_commit_sale_input(parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    // The messages can be compared only when both paths failed; a disagreement on success was
    // already recorded by the check above.
    if (!from_text && !from_value) {
      EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
    }
  }
  return from_text;
}

}  // namespace

// An absent customerId stays unset and an absent printReceipt means false. Empty lines decode
// without complaint, because refusing an empty cart is left to validate_checkout.
TEST(SaleInput, MinimalObjectDecodesWithDefaults) {
  auto r = both(R"({"saleId":"s1","shiftId":"sh1","employeeId":"e1","lines":[],)"
                R"("totals":{"subtotal":0,"discountTotal":0,"taxTotal":0,"total":0},"payments":[]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->sale_id, "s1");
  EXPECT_FALSE(r->customer_id);
  EXPECT_FALSE(r->print_receipt);
  EXPECT_TRUE(r->lines.empty());
  EXPECT_TRUE(r->payments.empty());
}

// The unknown somethingNew key holds nested data, so the reader has to skip a whole value and not
// just a single token.
TEST(SaleInput, FullObjectDecodesEveryField) {
  auto r = both(input_with(R"(,"customerId":"c9","printReceipt":true,"somethingNew":[1,{"x":2}])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->customer_id, "c9");
  EXPECT_TRUE(r->print_receipt);
  ASSERT_EQ(r->lines.size(), 1u);
  const auto& l = r->lines[0];
  EXPECT_EQ(l.product_id, "p1");
  EXPECT_EQ(l.title_snapshot, "Tea");
  EXPECT_EQ(l.qty_milli, 2000);
  EXPECT_EQ(l.unit_price, 500);
  EXPECT_FALSE(l.price_override);
  EXPECT_EQ(l.unit_cost, 300);
  EXPECT_EQ(l.tax_rate_bp, 1400);
  EXPECT_EQ(l.tax_amount, 140);
  EXPECT_EQ(l.line_total, 1000);
  EXPECT_EQ(r->totals.total, 1140);
  ASSERT_EQ(r->payments.size(), 1u);
  EXPECT_EQ(r->payments[0].method, "cash");
  EXPECT_EQ(r->payments[0].tendered, 2000);
  EXPECT_FALSE(r->payments[0].reference);
}

TEST(SaleInput, ArrayFormsDecodeInFieldOrder) {
  // Position alone decides the field here. The price override sits fifth, between unit price and
  // unit cost, and a null in first place leaves the product unset.
  std::string line = R"([null,"Loose rice",1500,333,true,200,0,-5,0,500,true])";
  std::string pay = R"(["card",1140,null,"ref-7"])";
  std::string totals = "[1000,0,140,1140]";
  // 7 elements: printReceipt left off.
  auto seven = both(R"(["s1","sh1","e1",null,[)" + line + "]," + totals + ",[" + pay + "]]");
  ASSERT_TRUE(seven) << seven.error().message;
  EXPECT_FALSE(seven->print_receipt);
  EXPECT_FALSE(seven->customer_id);
  EXPECT_FALSE(seven->lines[0].product_id);
  EXPECT_TRUE(seven->lines[0].price_override);
  EXPECT_EQ(seven->lines[0].tax_rate_bp, -5);  // ranges belong to the checkout check
  EXPECT_TRUE(seven->lines[0].is_weight_line);
  EXPECT_EQ(seven->payments[0].reference, "ref-7");
  EXPECT_EQ(seven->totals.tax_total, 140);

  // The customer is the fourth element and printReceipt the eighth. Being last and having a
  // default, printReceipt is the one that the seven-element form can drop.
  auto eight = both(R"(["s1","sh1","e1","c1",[],[0,0,0,0],[],true])");
  ASSERT_TRUE(eight) << eight.error().message;
  EXPECT_TRUE(eight->print_receipt);
  EXPECT_EQ(eight->customer_id, "c1");
}

// Reading these through a double would not work: 2^63 - 1 has no exact double and would round up
// to 2^63.
TEST(SaleInput, LargestAndSmallestIntegersDecode) {
  auto r =
      both(input_with("", kLine, R"({"method":"cash","amount":9223372036854775807,"tendered":-9223372036854775808})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->payments[0].amount, INT64_MAX);
  EXPECT_EQ(r->payments[0].tendered, INT64_MIN);
}

// The texts depend on how a number was read. 9223372036854775808 still fits an unsigned 64-bit
// integer and is reported as an integer out of range, while one below INT64_MIN fits neither type
// and is reported as floating point. 1e3 is refused although its value is whole, because the
// exponent makes it a float. A short array is reported with the full element count, a long one
// with "fewer elements". Each case goes through both reading paths.
TEST(SaleInput, MalformedInputsFailWithTheReaderTexts) {
  // Ten values, with the final isWeightLine missing. Unlike printReceipt it has no default, so the
  // array form cannot leave it off.
  std::string line10 = R"([null,"Tea",1000,500,false,300,0,0,0,500])";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"shiftId":"sh1","employeeId":"e1","lines":[],"totals":[0,0,0,0],"payments":[]})", "missing field `saleId`"},
      {R"({"saleId":"s1","shiftId":"sh1","employeeId":"e1","lines":[],"totals":[0,0,0,0]})",
       "missing field `payments`"},
      {input_with(
           "",
           R"({"titleSnapshot":"Tea","qtyMilli":1000,"unitPrice":5,"unitCost":1,"lineDiscount":0,"taxRateBp":0,"taxAmount":0,"lineTotal":5})"),
       "missing field `isWeightLine`"},
      {input_with("", kLine, R"({"amount":5})"), "missing field `method`"},
      {input_with("", kLine, kPayment, R"({"subtotal":0,"taxTotal":0,"total":0})"), "missing field `discountTotal`"},
      {input_with(R"(,"printReceipt":null)"), "invalid type: null, expected a boolean"},
      {input_with(R"(,"printReceipt":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {input_with(R"(,"customerId":5)"), "invalid type: integer `5`, expected a string"},
      {input_with(
           "",
           R"({"titleSnapshot":"T","qtyMilli":1.5,"unitPrice":5,"unitCost":1,"lineDiscount":0,"taxRateBp":0,"taxAmount":0,"lineTotal":5,"isWeightLine":true})"),
       "invalid type: floating point `1.5`, expected i64"},
      {input_with(
           "",
           R"({"titleSnapshot":"T","qtyMilli":1e3,"unitPrice":5,"unitCost":1,"lineDiscount":0,"taxRateBp":0,"taxAmount":0,"lineTotal":5,"isWeightLine":true})"),
       "invalid type: floating point `1000.0`, expected i64"},
      {input_with("", kLine, R"({"method":"cash","amount":"1140"})"), "invalid type: string \"1140\", expected i64"},
      {input_with("", kLine, R"({"method":"cash","amount":true})"), "invalid type: boolean `true`, expected i64"},
      {input_with("", kLine, R"({"method":"cash","amount":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {input_with("", kLine, R"({"method":"cash","amount":-9223372036854775809})"),
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {input_with("", kLine, R"({"method":"cash","amount":100000000000000000000})"),
       "invalid type: floating point `1e20`, expected i64"},
      {input_with("", kLine, R"({"method":"cash","amount":null})"), "invalid type: null, expected i64"},
      {input_with("", kLine, R"({"method":null,"amount":1})"), "invalid type: null, expected a string"},
      {input_with("", kLine, R"({"method":["cash"],"amount":1})"), "invalid type: sequence, expected a string"},
      {input_with("", R"("Tea")"), "invalid type: string \"Tea\", expected struct SaleLineInput"},
      {input_with("", kLine, "7"), "invalid type: integer `7`, expected struct PaymentInput"},
      {input_with("", kLine, kPayment, "null"), "invalid type: null, expected struct SaleTotals"},
      {R"({"saleId":"s1","shiftId":"sh1","employeeId":"e1","lines":{},"totals":[0,0,0,0],"payments":[]})",
       "invalid type: map, expected a sequence"},
      {"42", "invalid type: integer `42`, expected struct CommitSaleInput"},
      {"\"sale\"", "invalid type: string \"sale\", expected struct CommitSaleInput"},
      {input_with("", line10), "invalid length 10, expected struct SaleLineInput with 11 elements"},
      {input_with("", kLine, R"(["cash",5,null])"), "invalid length 3, expected struct PaymentInput with 4 elements"},
      {input_with("", kLine, kPayment, "[1,2,3]"), "invalid length 3, expected struct SaleTotals with 4 elements"},
      {input_with("", kLine, kPayment, "[1,2,3,4,5]"), "invalid length 5, expected fewer elements in array"},
      {R"(["s1","sh1","e1",null,[],[0,0,0,0]])", "invalid length 6, expected struct CommitSaleInput with 8 elements"},
      {"[]", "invalid length 0, expected struct CommitSaleInput with 8 elements"},
      {R"(["s1","sh1","e1",null,[],[0,0,0,0],[],false,1])", "invalid length 9, expected fewer elements in array"},
      // The first fault in document order is reported.
      {R"(["s1","sh1",7,null,[],[0,0,0],[],false,1])", "invalid type: integer `7`, expected a string"},
      {input_with("", kLine, "{\"method\":\"a\\u0000b\\\"\\n\",\"amount\":1.0}"),
       "invalid type: floating point `1.0`, expected i64"},
      {input_with("", kLine, "{\"method\":1.5e-7,\"amount\":1}"),
       "invalid type: floating point `1.5e-7`, expected a string"},
      {input_with("", kLine, "{\"method\":\"x\\ty\\\"\",\"amount\":1,\"tendered\":\"q\\u0001\"}"),
       "invalid type: string \"q\\u{1}\", expected i64"},
  };
  for (const auto& c : cases) {
    auto r = both(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// This skips the comparison with the parsed value, since a parsed object keeps one entry per key
// and the repeat is gone by then. The qtyMilli case also lacks the other required fields, yet the
// repeat is reported, so it must be caught while reading and before missing fields are looked for.
TEST(SaleInput, RepeatedKeysAreRefusedOnTheTextPath) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {input_with(R"(,"saleId":"s2")"), "duplicate field `saleId`"},
      {input_with("", kLine, R"({"method":"cash","amount":1,"amount":1})"), "duplicate field `amount`"},
      {input_with("", kLine, kPayment, R"({"subtotal":0,"subtotal":0,"discountTotal":0,"taxTotal":0,"total":0})"),
       "duplicate field `subtotal`"},
      {input_with("", R"({"qtyMilli":1,"qtyMilli":1})"), "duplicate field `qtyMilli`"},
  };
  for (const auto& c : cases) {
    auto r = decode_commit_sale_input_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // An unknown key may repeat: it is ignored.
  EXPECT_TRUE(decode_commit_sale_input_text(input_with(R"(,"x":1,"x":2)")).has_value());
}

TEST(SaleInput, BrokenJsonTextFailsWithItsPosition) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"saleId\":", "EOF while parsing a value at line 1 column 10"},
      {"{\"saleId\" 1}", "expected `:` at line 1 column 11"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\n\"a\":01}", "invalid number at line 2 column 6"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"[1e999]", "number out of range at line 1 column 7"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto r = decode_commit_sale_input_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(SaleInput, EscapesAndUnicodeReadBackExactly) {
  auto r = decode_commit_sale_input_text(
      R"({"saleId":"s\u0031\/\"","shiftId":"\u0634\u0627\u064a","employeeId":"\ud83d\ude00 é","lines":[],)"
      R"("totals":[0,0,0,0],"payments":[]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->sale_id, "s1/\"");
  EXPECT_EQ(r->shift_id, "\xd8\xb4\xd8\xa7\xd9\x8a");
  EXPECT_EQ(r->employee_id, "\xf0\x9f\x98\x80 \xc3\xa9");
}

// Comparing the dumped text catches a change of order that comparing JSON objects could miss.
// Sorted keys would put changeGiven first.
TEST(SaleInput, ResultKeysKeepTheirOrder) {
  CommitSaleResult res{"s1", 3000042, 250};
  EXPECT_EQ(commit_sale_result_json(res).dump(), R"({"saleId":"s1","receiptNo":3000042,"changeGiven":250})");
}
