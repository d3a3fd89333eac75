/*
 * Checks how a receipt's JSON text becomes a typed value, or an error that says which part of the
 * text was refused. The tests that vary a document start from one smallest acceptable document,
 * change it in memory, turn it back into text and hand that to the decoder, so parsing and field
 * checks are exercised together. Faults that a JSON value cannot hold, such as a repeated key or
 * trailing text, are made by editing the text itself. Strict base64 decoding is tested directly at
 * the end, apart from the receipt decoder.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/canonical_json.hpp"
#include "printer/receipt_data.hpp"

namespace vpos {
namespace {

// The nine required keys, nothing else.
json minimal_doc() {
  // Required means present, not filled: empty item and payment lists and zero totals decode
  // without error. Tests that expect a refusal rely on this document being valid, so that their
  // own change is the only fault.
  return json{{"store_name", "Shop"},   {"receipt_no", 7},     {"cashier", "Mona"},
              {"items", json::array()}, {"subtotal_minor", 0}, {"discount_minor", 0},
              {"tax_minor", 0},         {"total_minor", 0},    {"payments", json::array()}};
}

TEST(ReceiptData, MinimalDocumentTakesTheDefaults) {
  auto d = decode_receipt_data(minimal_doc().dump());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->store_name, "Shop");
  EXPECT_EQ(d->receipt_no, 7);
  EXPECT_EQ(d->paper_mm, 0);
  // Absence has to stay distinguishable from a given 0 or false, which the full document below
  // sends for this field and for the drawer flag.
  EXPECT_FALSE(d->codepage);
  EXPECT_FALSE(d->rtl);
  EXPECT_FALSE(d->kick_drawer);
  EXPECT_FALSE(d->store_logo);
  EXPECT_FALSE(d->text_rasters);
  EXPECT_FALSE(d->show_payment_details);
  EXPECT_EQ(d->created_at, "");
  EXPECT_EQ(d->change_minor, 0);
  EXPECT_EQ(d->labels.receipt, "Receipt");
  EXPECT_EQ(d->labels.amount, "EGP");
  EXPECT_EQ(d->labels.total, "TOTAL");
  EXPECT_EQ(d->labels.change, "Change");
}

TEST(ReceiptData, FullDocumentRoundTripsEveryField) {
  json doc = minimal_doc();
  // Eight dots by one row fill one byte, and gA== is that byte, 0x80. The decoded receipt still
  // carries the base64 text, not the bytes.
  doc["store_logo"] = {{"width", 8}, {"height", 1}, {"data_base64", "gA=="}};
  doc["labels"] = {{"receipt", "إيصال"}, {"cashier", "c"},  {"tax_id", "t"},   {"item", "i"},
                   {"amount", "a"},      {"quantity", "q"}, {"subtotal", "s"}, {"discount", "d"},
                   {"tax", "x"},         {"total", "T"},    {"change", "ch"}};
  doc["text_rasters"] = json::array({{{"width", 576}, {"height", 2}, {"data_base64", ""}}});
  doc["show_payment_details"] = true;
  doc["store_address"] = "Main St";
  doc["tax_id"] = "123";
  doc["created_at"] = "2026-01-02 10:11:12";
  doc["items"] = json::array({{{"title", "Tea"}, {"qty_text", "2"}, {"line_total_minor", -1500}},
                              {{"title", "Rice"}, {"line_total_minor", 9}}});
  // This is 2^53 - 1, the top of the range in which a double holds every integer exactly. It must
  // come back unrounded as an integer amount.
  doc["payments"] = json::array({{{"method_text", "Cash"}, {"amount_minor", 9007199254740991LL}}});
  doc["change_minor"] = 5;
  doc["footer_note"] = "Thanks";
  doc["paper_mm"] = 58;
  doc["codepage"] = 0;
  doc["rtl"] = true;
  doc["kick_drawer"] = false;
  doc["something_new"] = {{"nested", 1}};  // unknown keys are ignored
  auto d = decode_receipt_data(doc.dump());
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_TRUE(d->store_logo);
  EXPECT_EQ(d->store_logo->width, 8u);
  EXPECT_EQ(d->store_logo->data_base64, "gA==");
  EXPECT_EQ(d->labels.receipt, "إيصال");
  EXPECT_EQ(d->labels.change, "ch");
  ASSERT_TRUE(d->text_rasters);
  EXPECT_EQ(d->text_rasters->at(0).width, 576u);
  EXPECT_TRUE(d->show_payment_details);
  EXPECT_EQ(d->store_address, "Main St");
  EXPECT_EQ(d->tax_id, "123");
  ASSERT_EQ(d->items.size(), 2u);
  EXPECT_EQ(d->items[0].line_total_minor, -1500);
  EXPECT_EQ(d->items[1].qty_text, "");  // absent quantity: an empty cell
  EXPECT_EQ(d->payments[0].amount_minor, 9007199254740991LL);
  EXPECT_EQ(d->change_minor, 5);
  EXPECT_EQ(d->paper_mm, 58);
  EXPECT_EQ(d->codepage, 0);  // code page 0 is a code page
  EXPECT_TRUE(d->rtl);
  // Compares with false instead of testing for falsehood, so that a flag which was dropped and
  // left empty would fail here.
  EXPECT_EQ(d->kick_drawer, false);
}

TEST(ReceiptData, NullMeansNoneOnlyWhereTheFieldIsOptional) {
  for (const char* key :
       {"store_logo", "text_rasters", "store_address", "tax_id", "footer_note", "codepage", "kick_drawer"}) {
    json doc = minimal_doc();
    doc[key] = nullptr;
    EXPECT_TRUE(decode_receipt_data(doc.dump())) << key;
  }
  // Apart from cashier, which is required, these keys may be left out and then take a default, yet
  // an explicit null is refused and does not select that default.
  for (const char* key :
       {"labels", "show_payment_details", "created_at", "change_minor", "paper_mm", "rtl", "cashier"}) {
    json doc = minimal_doc();
    doc[key] = nullptr;
    EXPECT_FALSE(decode_receipt_data(doc.dump())) << key;
  }
}

TEST(ReceiptData, RefusalsNameTheProblem) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected_part;
  };
  // Adds the key or replaces its value, leaving the rest of the document valid.
  auto with = [](const char* key, json v) {
    json d = minimal_doc();
    d[key] = std::move(v);
    return d.dump();
  };
  auto without = [](const char* key) {
    json d = minimal_doc();
    d.erase(key);
    return d.dump();
  };
  // The expected parts carry the path to the fault, with list positions counted from 0. The
  // numeric limits are probed one step outside: 65536 and 256 are one above what 16 and 8 bits
  // hold, and 9223372036854775808 is 2^63, one above the largest signed 64-bit value. 1e30 is a
  // floating-point number in JSON, so it fails as a non-integer and not as out of range. Labels
  // may be omitted as a whole, but a partial set is not topped up with defaults.
  const Case cases[] = {
      {"missing cashier", without("cashier"), "missing key `cashier`"},
      {"missing items", without("items"), "missing key `items`"},
      {"missing payments", without("payments"), "missing key `payments`"},
      {"partial labels", with("labels", {{"receipt", "R"}}), "missing key `cashier` in labels"},
      {"item without title", with("items", json::array({{{"line_total_minor", 1}}})),
       "missing key `title` in items[0]"},
      {"payment amount as text", with("payments", json::array({{{"method_text", "Cash"}, {"amount_minor", "1"}}})),
       "payments[0].amount_minor: expected an integer"},
      {"fractional money", with("total_minor", 1.5), "total_minor: expected an integer"},
      {"money beyond 64 bits", with("total_minor", 9223372036854775808ULL),
       "total_minor: 9223372036854775808 is out of range"},
      {"money beyond any integer", with("total_minor", 1e30), "total_minor: expected an integer"},
      {"paper_mm too large", with("paper_mm", 65536), "paper_mm: 65536 is out of range"},
      {"paper_mm negative", with("paper_mm", -1), "paper_mm: -1 is out of range"},
      {"codepage too large", with("codepage", 256), "codepage: 256 is out of range"},
      {"negative logo width", with("store_logo", {{"width", -8}, {"height", 1}, {"data_base64", ""}}),
       "store_logo.width"},
      {"fractional raster width",
       with("text_rasters", json::array({{{"width", 8.5}, {"height", 1}, {"data_base64", ""}}})),
       "text_rasters[0].width"},
      {"rtl as number", with("rtl", 1), "rtl: expected a boolean"},
      {"document is a list", "[]", "expected the receipt to be an object"},
      {"malformed", "{\"store_name\": ", "Invalid JSON"},
      {"trailing data", minimal_doc().dump() + " {}", "Invalid JSON"},
  };
  for (const auto& c : cases) {
    auto d = decode_receipt_data(c.text);
    ASSERT_FALSE(d) << c.name;
    EXPECT_NE(d.error().message.find(c.expected_part), std::string::npos) << c.name << ": " << d.error().message;
  }
}

TEST(ReceiptData, RepeatedKeyIsRefusedAtAnyDepth) {
  std::string top = minimal_doc().dump();
  // Position 1 is just after the opening brace, so the extra cashier comes before the original
  // one.
  top.insert(1, R"("cashier":"Other",)");
  auto d = decode_receipt_data(top);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Duplicate JSON key: cashier");

  json doc = minimal_doc();
  doc["items"] = json::array({{{"title", "Tea"}, {"line_total_minor", 1}}});
  std::string nested = doc.dump();
  // The 20 characters replaced are the quoted key (18), the colon and the digit 1. The match
  // depends on dump() writing no spaces.
  nested.replace(nested.find(R"("line_total_minor":1)"), 20, R"("line_total_minor":1,"line_total_minor":2)");
  EXPECT_FALSE(decode_receipt_data(nested));
}

TEST(ReceiptData, Base64IsStrict) {
  EXPECT_EQ(decode_base64_strict(""), std::vector<uint8_t>{});
  EXPECT_EQ(decode_base64_strict("gA=="), (std::vector<uint8_t>{0x80}));
  EXPECT_EQ(decode_base64_strict("//8="), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(decode_base64_strict("AQID"), (std::vector<uint8_t>{1, 2, 3}));
  // These cover missing or short padding, too much padding, data after padding, spaces and line
  // breaks, the URL-safe alphabet and a foreign character. gB== has the right shape, but B is
  // 000001: two of its bits complete the byte 0x80 and the remaining 0001 is not zero. Accepting
  // it would give the same byte two spellings, gA== and gB==.
  for (const char* bad : {"gA", "gA=", "g===", "gA==gA==", "gB==", "gA= =", "gA\n==", "-_8=", "AQI*"})
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

}  // namespace
}  // namespace vpos
