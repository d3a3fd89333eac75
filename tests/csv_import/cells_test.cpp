// The cell syntax of the products CSV: decimals scaled to minor units and
// thousandths, whole numbers, the quantity text the export writes, and the
// header check.
#include <gtest/gtest.h>

#include "csv_import/products_csv.hpp"

namespace vpos {
namespace {

// The scale is the number of decimals kept: "12.5" at scale 2 gives 1250, and "0.05" at scale 3
// gives 50. Extra decimals are refused rather than rounded.
TEST(ProductsCsvCells, DecimalsScaledToMinorUnitsAndThousandths) {
  struct Case {
    std::string cell;
    int scale;
    std::optional<int64_t> value;  // nullopt: refused
  };
  // A cell needs a digit before the point, while digits after it are optional, so "12." reads and
  // ".5" does not. At most one sign may lead. The result must lie within 2^53 - 1 either way, the
  // range in which a double holds every integer exactly: 90071992547409.91 just fits, and one
  // minor unit more is refused.
  const Case cases[] = {
      {"12", 2, 1200},
      {"12.5", 2, 1250},
      {"12.", 2, 1200},
      {"12.05", 2, 1205},
      {"-1.5", 2, -150},
      {"+7", 2, 700},
      {" 3.10\xC2\xA0", 2, 310},  // trimmed, a no-break space too
      {"0", 3, 0},
      {"1.234", 3, 1234},
      {"0.05", 3, 50},
      {"1.234", 2, std::nullopt},  // three decimals are too many for money
      {".5", 2, std::nullopt},
      {"", 2, std::nullopt},
      {"-", 2, std::nullopt},
      {"+-5", 2, std::nullopt},
      {"--5", 2, std::nullopt},
      {"1.2.3", 2, std::nullopt},
      {"12,5", 2, std::nullopt},
      {"1,000", 2, std::nullopt},
      {"1e3", 2, std::nullopt},
      {"١٢", 2, std::nullopt},  // Arabic-Indic digits are not read
      {"12 5", 2, std::nullopt},
      {"90071992547409.91", 2, 9007199254740991},
      {"90071992547409.92", 2, std::nullopt},  // 2^53
      {"-90071992547409.91", 2, -9007199254740991},
      {"99999999999999999999999", 2, std::nullopt},  // no overflow on the way
      {"9007199254740.991", 3, 9007199254740991},
  };
  for (const Case& c : cases) {
    auto r = parse_decimal_scaled(c.cell, c.scale);
    if (c.value) {
      ASSERT_TRUE(r) << c.cell << ": " << r.error().message;
      EXPECT_EQ(*r, *c.value) << c.cell;
    } else {
      ASSERT_FALSE(r) << c.cell << " gave " << *r;
    }
  }
  // The message quotes the trimmed cell, and the scale picks its wording: 2 says money, 3 says
  // quantity.
  EXPECT_EQ(parse_decimal_scaled(" 12,5 ", 2).error().message, "Bad money value: 12,5");
  EXPECT_EQ(parse_decimal_scaled("1.2345", 3).error().message, "Bad quantity value: 1.2345");
}

TEST(ProductsCsvCells, WholeNumbers) {
  EXPECT_EQ(parse_whole_number("1400", "tax_rate_bp"), 1400);
  EXPECT_EQ(parse_whole_number("+5", "tax_rate_bp"), 5);
  EXPECT_EQ(parse_whole_number("-5", "low_stock_threshold"), -5);
  // Whole numbers may use the full 64-bit range, unlike the scaled decimals, which stop at 2^53 -
  // 1.
  EXPECT_EQ(parse_whole_number("9223372036854775807", "tax_rate_bp"), INT64_MAX);
  // "5 " is refused because this parser does not trim, so a caller has to strip white space first.
  for (const char* bad : {"14.5", "", "+", "-", "+-5", "1e3", "9223372036854775808", "١٤", "5 "})
    EXPECT_FALSE(parse_whole_number(bad, "tax_rate_bp")) << bad;
  // The second argument names the column in the error text.
  EXPECT_EQ(parse_whole_number("14.5", "tax_rate_bp").error().message, "Bad tax_rate_bp: 14.5");
  EXPECT_EQ(parse_whole_number("x", "low_stock_threshold").error().message, "Bad low_stock_threshold: x");
}

TEST(ProductsCsvCells, QuantityTextReadsBackToTheSameValue) {
  // Trailing zeros go, and the point with them when nothing follows: 1500 becomes "1.5" and 7000
  // becomes "7". For -250 the whole part is 0, so the minus sign cannot come from -250 / 1000.
  const std::pair<int64_t, const char*> cases[] = {
      {1500, "1.5"}, {1000, "1"},     {1234, "1.234"},
      {50, "0.05"},  {-250, "-0.25"}, {0, "0"},
      {7000, "7"},   {1, "0.001"},    {9007199254740991, "9007199254740.991"},
  };
  for (const auto& [milli, text] : cases) {
    EXPECT_EQ(format_quantity_milli(milli), text);
    EXPECT_EQ(parse_decimal_scaled(text, 3), milli) << text;
  }
}

TEST(ProductsCsvCells, Header) {
  const std::string expected =
      "Unexpected CSV header. Expected columns starting with: "
      "sku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,unit";
  using H = std::vector<std::string>;
  H good{"sku",         "barcode",   "scale_prefix",        "title", "category", "cost_price", "selling_price",
         "tax_rate_bp", "stock_qty", "low_stock_threshold", "unit"};
  EXPECT_TRUE(check_products_csv_header(good));
  // Names are compared after trimming, and the trim covers a no-break space as well.
  H spaced = good;
  spaced[0] = " sku ";
  spaced[10] = "unit\xC2\xA0";
  EXPECT_TRUE(check_products_csv_header(spaced));
  // Columns after the eleven expected ones are accepted.
  H notes = good;
  notes.push_back("notes");
  EXPECT_TRUE(check_products_csv_header(notes));
  // The refused headers differ in case, in order or in length: the short one lacks only "unit",
  // and H{} is what the CSV reader returns for an empty input. All four give the same message.
  H capital = good;
  capital[0] = "SKU";
  H swapped = good;
  std::swap(swapped[3], swapped[4]);
  H short_header(good.begin(), good.begin() + 10);
  for (const H& bad : {capital, swapped, short_header, H{}})
    EXPECT_EQ(check_products_csv_header(bad).error().message, expected);
  // The header line holds the same eleven names in the order the check asks for, and ends with its
  // own line break.
  EXPECT_EQ(
      products_csv_header_line(),
      "sku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,"
      "unit\n");
}

}  // namespace
}  // namespace vpos
