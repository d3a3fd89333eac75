/*
 * Builds small receipts in memory and checks their layout, both as rows of cells and as the
 * ESC/POS bytes a printer gets. A test typically takes base_receipt(), changes a few fields and
 * passes it to build_receipt_print_plan() or encode_receipt(). It then finds a row by its first
 * cell, or searches the bytes for an exact line or command. Cell positions count character
 * columns, while the paper width counts dots. The two views must agree row for row, since raster k
 * replaces printed row k.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "printer/receipt_encoder.hpp"
#include "printer/receipt_text.hpp"
#include "printer/test_receipts.hpp"

namespace vpos {
namespace {

using testing_receipts::base_receipt;
using testing_receipts::bytes_of;
using testing_receipts::contains;
using testing_receipts::logo_of;

// Returns the first match or null, so callers assert before use. In a right-to-left row the first
// cell is the value, so the key is "Mona" or "15.00", not the label. The pointer refers into the
// given vector and dangles once those rows are replaced.
const ReceiptTextRow* find_row(const std::vector<ReceiptTextRow>& rows, std::string_view first_cell_text) {
  for (const auto& r : rows)
    if (!r.cells.empty() && r.cells[0].text == first_cell_text) return &r;
  return nullptr;
}

// Position and width are in columns; align is 0 for left, 1 for centre and 2 for right.
ReceiptTextCell cell(std::string text, uint32_t x, uint32_t width, uint8_t align, bool ellipsis) {
  return ReceiptTextCell{std::move(text), x, width, align, ellipsis};
}

// Both papers keep margins of 2 columns: 384 dots are 32 columns of 12 dots, leaving 28, and 576
// dots are 48, leaving 44. Widths 0 and 57 get the 80 mm layout.
TEST(ReceiptLayout, PaperGeometry) {
  for (auto [paper, width, content] :
       {std::tuple<uint16_t, uint32_t, uint32_t>{58, 384, 28}, {80, 576, 44}, {0, 576, 44}, {57, 576, 44}}) {
    ReceiptData d = base_receipt();
    d.paper_mm = paper;
    d.store_address = "Main Street";
    ReceiptPrintPlan plan = build_receipt_print_plan(d);
    EXPECT_EQ(plan.width, width) << paper;
    const ReceiptTextRow* addr = find_row(plan.rows, "Main Street");
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->cells, std::vector{cell("Main Street", 2, content, 1, true)}) << paper;
  }
}

// The limit is 30 because a line is the left margin of 2 plus 28 columns of content. The amount
// alone formats to 1234567890.12, 13 characters for a column of 8, so it has to be cut.
TEST(ReceiptLayout, PrintedLinesStayInsideTheMargins) {
  ReceiptData d = base_receipt();
  d.paper_mm = 58;
  d.store_address = std::string(80, 'A');
  d.items = {{std::string(60, 'T'), std::string(20, '9'), 123456789012}};
  d.footer_note = std::string(70, 'F');
  EncodedReceipt enc = encode_receipt(d);
  for (const auto& line : testing_receipts::text_lines(enc.bytes)) EXPECT_LE(line.size(), 30u) << line;
}

// The value takes the width of its text, and the label gets the rest after a gap of 2: 28 - 4 - 2
// = 22. "Cashier" leaves 15 of those columns empty, which with the gap makes 17 spaces.
TEST(ReceiptLayout, TwoColumnRow) {
  ReceiptData d = base_receipt();
  d.paper_mm = 58;
  d.cashier = "Mona";
  EncodedReceipt enc = encode_receipt(d);
  const ReceiptTextRow* row = find_row(enc.rows, "Cashier");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cells, (std::vector{cell("Cashier", 2, 22, 0, true), cell("Mona", 26, 4, 2, false)}));
  EXPECT_TRUE(contains(enc.bytes, "  Cashier" + std::string(17, ' ') + "Mona\n"));

  d.rtl = true;
  d.labels.cashier = "الكاشير";
  enc = encode_receipt(d);
  // Looked up again because encoding into enc replaced the rows the old pointer referred to.
  row = find_row(enc.rows, "Mona");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cells, (std::vector{cell("Mona", 2, 4, 0, false), cell("الكاشير", 8, 22, 2, true)}));
}

// A value of 40 characters is cut to 26, the content width less the gap, and the label shrinks to
// 0. The label cell stays in the row with its text, so find_row still matches it.
TEST(ReceiptLayout, TwoColumnValueTakesPrecedenceOverTheLabel) {
  ReceiptData d = base_receipt();
  d.paper_mm = 58;
  d.cashier = std::string(40, 'V');
  EncodedReceipt enc = encode_receipt(d);
  const ReceiptTextRow* row = find_row(enc.rows, "Cashier");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cells[0].width, 0u);
  EXPECT_EQ(row->cells[1].width, 26u);
  EXPECT_TRUE(contains(enc.bytes, "  " + std::string(2, ' ') + std::string(26, 'V') + "\n"));
}

// Quantity and amount have fixed widths of 6 and 8, and the title takes the rest after two gaps of
// 2: 28 - 18 = 10 on 58 mm, 44 - 18 = 26 on 80 mm.
TEST(ReceiptLayout, ThreeColumnWidths) {
  struct Case {
    uint16_t paper;
    bool rtl;
    std::vector<ReceiptTextCell> cells;
  };
  const Case cases[] = {
      {58, false, {cell("Tea", 2, 10, 0, true), cell("2", 14, 6, 1, false), cell("15.00", 22, 8, 2, false)}},
      {80, false, {cell("Tea", 2, 26, 0, true), cell("2", 30, 6, 1, false), cell("15.00", 38, 8, 2, false)}},
      {58, true, {cell("15.00", 2, 8, 0, false), cell("2", 12, 6, 1, false), cell("Tea", 20, 10, 2, true)}},
  };
  for (const auto& c : cases) {
    ReceiptData d = base_receipt();
    d.paper_mm = c.paper;
    d.rtl = c.rtl;
    d.items = {{"Tea", " 2 xx ", 1500}};  // trailing "x" marks and spaces go
    EncodedReceipt enc = encode_receipt(d);
    const ReceiptTextRow* row = find_row(enc.rows, c.rtl ? "15.00" : "Tea");
    ASSERT_TRUE(row) << c.paper;
    EXPECT_EQ(row->cells, c.cells) << c.paper << (c.rtl ? " rtl" : "");
  }
  // In bytes, 7 columns of title padding, the gap and 2 columns left of the centred "2" make 11
  // spaces. The odd spare column goes to its right, so 3 + 2 + 3 make the 8 before the amount.
  ReceiptData d = base_receipt();
  d.paper_mm = 58;
  d.items = {{"Tea", "2", 1500}};
  EXPECT_TRUE(
      contains(encode_receipt(d).bytes, "  Tea" + std::string(11, ' ') + "2" + std::string(8, ' ') + "15.00\n"));
}

TEST(ReceiptLayout, ThreeColumnLongTitlesAreFittedAndNumbersCut) {
  ReceiptData d = base_receipt();
  d.paper_mm = 58;
  d.items = {{"Extra long product title here", "1.25", 99}};
  EncodedReceipt enc = encode_receipt(d);
  // Title 10 columns with an ellipsis, the amount right-aligned in 8.
  EXPECT_TRUE(contains(enc.bytes, "  Extra l..." + std::string(3, ' ') + "1.25" + std::string(7, ' ') + "0.99\n"));
  const ReceiptTextRow* row = find_row(enc.rows, "Extra long product title here");
  ASSERT_TRUE(row);  // the plan keeps the full text for the UI to fit
}

// Double-size characters take two columns, so a name line holds 14 characters on 58 mm and 22 on
// 80 mm. Words are packed while they fit: "The Corner Shop" is 15, so "Shop" moves down. A single
// word that is too long is split at the limit, and a blank name still gives one empty row.
TEST(ReceiptLayout, StoreNamePacking) {
  struct Case {
    std::string name;
    uint16_t paper;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRST", 58, {"ABCDEFGHIJKLMN", "OPQRST"}},
      {"", 58, {""}},
      {"   ", 80, {""}},
      {"Corner  Shop", 58, {"Corner Shop"}},
      {"The Corner Shop Of Nasr City", 58, {"The Corner", "Shop Of Nasr", "City"}},
      {"The Corner Shop Of Nasr City", 80, {"The Corner Shop Of", "Nasr City"}},
  };
  for (const auto& c : cases) {
    ReceiptData d = base_receipt();
    d.store_name = c.name;
    d.paper_mm = c.paper;
    EncodedReceipt enc = encode_receipt(d);
    ASSERT_GE(enc.rows.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const auto& row = enc.rows[i];
      EXPECT_EQ(row.cells.at(0).text, c.lines[i]) << c.name;
      EXPECT_EQ(row.cells[0].align, 1);
      EXPECT_TRUE(row.bold && row.double_size);
    }
    EXPECT_FALSE(enc.rows[c.lines.size()].double_size) << c.name;
  }
}

// A positive tax or discount gets a line and brings Subtotal with it; a discount of -50 counts as
// none. Payment details add Subtotal, the payments and Tax even at zero. Change needs both that
// flag and a nonzero amount.
TEST(ReceiptLayout, TotalsShownOnlyWhenTheyCarryInformation) {
  struct Case {
    int64_t discount, tax;
    bool details;
    int64_t change;
    std::vector<std::string> labels;  // the two-column rows after the item rule
  };
  const Case cases[] = {
      {0, 0, false, 0, {"TOTAL"}},
      {0, 0, true, 0, {"Subtotal", "Tax", "TOTAL", "Cash"}},
      {0, 14, false, 0, {"Subtotal", "Tax", "TOTAL"}},
      {50, 0, false, 0, {"Subtotal", "Discount", "TOTAL"}},
      {-50, 0, false, 0, {"TOTAL"}},
      {0, 0, true, 150, {"Subtotal", "Tax", "TOTAL", "Cash", "Change"}},
      {0, 0, false, 150, {"TOTAL"}},
  };
  for (const auto& c : cases) {
    ReceiptData d = base_receipt();
    d.discount_minor = c.discount;
    d.tax_minor = c.tax;
    d.show_payment_details = c.details;
    d.change_minor = c.change;
    d.payments = {{"Cash", 1000}};
    EncodedReceipt enc = encode_receipt(d);
    // the rows after the rule under the items (this receipt has no footer)
    std::vector<std::string> got;
    // The third rule closes the item table, so collecting starts there and would stop at a fourth.
    size_t rules = 0;
    for (const auto& r : enc.rows) {
      if (r.rule) ++rules;
      else if (rules == 3) got.push_back(r.cells[0].text);
    }
    EXPECT_EQ(got, c.labels) << c.discount << "/" << c.tax << "/" << c.details << "/" << c.change;
  }
  ReceiptData d = base_receipt();
  d.show_payment_details = true;
  d.discount_minor = 250;
  EncodedReceipt enc = encode_receipt(d);
  const ReceiptTextRow* tax = find_row(enc.rows, "Tax");
  ASSERT_TRUE(tax);
  EXPECT_EQ(tax->cells[1].text, "0.00");
  const ReceiptTextRow* disc = find_row(enc.rows, "Discount");
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->cells[1].text, "-2.50");
  const ReceiptTextRow* total = find_row(enc.rows, "TOTAL");
  ASSERT_TRUE(total);
  EXPECT_TRUE(total->bold);
}

// A report (an X or Z report) prints its own heading, bold and centred, where
// a sale prints its receipt number, and its figures without the item table's
// column heads; a sale's receipt is unchanged by the key's absence.
TEST(ReceiptLayout, AReportPrintsItsHeadingInsteadOfAReceiptNumber) {
  ReceiptData d = base_receipt();
  d.receipt_no = 1945;
  d.items = {{"Opening float", "", 50000}};
  auto texts = [](const EncodedReceipt& enc) {
    std::vector<std::string> out;
    for (const auto& r : enc.rows)
      if (!r.rule) out.push_back(r.cells[0].text);
    return out;
  };
  const EncodedReceipt sale = encode_receipt(d);
  EXPECT_TRUE(find_row(sale.rows, "Receipt"));
  EXPECT_TRUE(find_row(sale.rows, "Item"));

  // An empty title must act like a missing one, or it would suppress the receipt number without
  // printing a heading.
  for (const std::optional<std::string>& empty : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    d.report_title = empty;
    EXPECT_EQ(texts(encode_receipt(d)), texts(sale));
  }
  d.report_title = "Z report";
  const EncodedReceipt report = encode_receipt(d);
  const ReceiptTextRow* heading = find_row(report.rows, "Z report");
  ASSERT_TRUE(heading);
  EXPECT_TRUE(heading->bold);
  EXPECT_EQ(heading->cells, std::vector{cell("Z report", 2, 44, 1, true)});
  EXPECT_FALSE(find_row(report.rows, "Receipt"));
  EXPECT_FALSE(find_row(report.rows, "Item"));
  EXPECT_FALSE(contains(report.bytes, "#1945"));
  const ReceiptTextRow* figure = find_row(report.rows, "Opening float");
  ASSERT_TRUE(figure);
  EXPECT_EQ(figure->cells[1].text, "");
  // The plan and the print still describe the same rows.
  EXPECT_EQ(build_receipt_print_plan(d).rows, report.rows);
}

// Without an explicit kick_drawer, one cash method anywhere in the list is enough. Case is ignored
// but spaces are not trimmed, so "CASH" pulses and " Cash" does not. An explicit flag wins both
// ways.
TEST(ReceiptLayout, DrawerPulse) {
  struct Case {
    std::vector<std::string> methods;
    std::optional<bool> kick;
    bool pulse;
  };
  const Case cases[] = {
      {{}, std::nullopt, false},        {{"Card"}, std::nullopt, false}, {{"Card", "CASH"}, std::nullopt, true},
      {{" Cash"}, std::nullopt, false}, {{"نقدي"}, std::nullopt, true},  {{"نقد"}, std::nullopt, true},
      {{"كاش"}, std::nullopt, true},    {{"Cash"}, false, false},        {{}, true, true},
  };
  const std::string pulse = bytes_of({0x1B, 0x70, 0x00, 0x19, 0xFA});
  for (const auto& c : cases) {
    ReceiptData d = base_receipt();
    for (const auto& m : c.methods) d.payments.push_back({m, 100});
    d.kick_drawer = c.kick;
    EncodedReceipt enc = encode_receipt(d);
    // ESC @ takes 2 bytes and the ESC p pulse 5, so the pulse must directly follow the reset,
    // ahead of anything printed.
    std::string head(enc.bytes.begin(), enc.bytes.begin() + 7);
    EXPECT_EQ(head == bytes_of({0x1B, 0x40}) + pulse, c.pulse) << (c.methods.empty() ? "-" : c.methods.back());
  }
}

// Reset and code page selection take 2 + 3 bytes, then alignment, size and bold take 3 each, so
// the name starts at offset 14. A codepage of 0 still sends its command.
TEST(ReceiptLayout, PreambleAndEnding) {
  ReceiptData d = base_receipt();
  d.codepage = 0;
  EncodedReceipt enc = encode_receipt(d);
  std::string b(enc.bytes.begin(), enc.bytes.end());
  EXPECT_EQ(b.substr(0, 5), bytes_of({0x1B, 0x40, 0x1B, 0x74, 0x00}));
  // centre, double size, bold before the name
  EXPECT_EQ(b.substr(5, 9), bytes_of({0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11, 0x1B, 0x45, 0x01}));
  EXPECT_EQ(b.substr(b.size() - 6), bytes_of({0x1B, 0x61, 0x01, 0x1B, 0x64, 0x02}));
  // the double-size name has a margin of one space
  EXPECT_EQ(b.substr(14, 6), " Shop\n");
}

// A logo needs a width divisible by 8 and at most 384, and a height from 1 to 160: 390 breaks the
// first rule, 392 the second. On 58 mm the limit is 28 columns of 12 dots = 336, so 384 x 10
// shrinks to a height of 10 * 336 / 384 = 8.75, cut to 8.
TEST(ReceiptLayout, Logo) {
  struct Case {
    uint16_t paper;
    uint32_t width, height;
    bool printed;
    uint32_t printed_width, printed_height;
  };
  const Case cases[] = {
      {80, 384, 10, true, 384, 10}, {58, 384, 10, true, 336, 8}, {58, 336, 3, true, 336, 3}, {80, 390, 10, false, 0, 0},
      {80, 384, 0, false, 0, 0},    {80, 8, 161, false, 0, 0},   {80, 8, 160, true, 8, 160}, {80, 392, 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    ReceiptData d = base_receipt();
    d.paper_mm = c.paper;
    d.store_logo = logo_of(c.width, c.height);
    EncodedReceipt enc = encode_receipt(d);
    std::string b(enc.bytes.begin(), enc.bytes.end());
    const std::string head = bytes_of({0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1D, 0x76, 0x30, 0x00});
    ASSERT_EQ(b.starts_with(head), c.printed) << c.width << "x" << c.height;
    if (c.printed) {
      // Sizes are sent low byte first. The cast matters where char is signed: height 160 is 0xA0
      // and would otherwise read as negative.
      EXPECT_EQ(static_cast<uint8_t>(b[9]) | static_cast<uint8_t>(b[10]) << 8, c.printed_width / 8);
      EXPECT_EQ(static_cast<uint8_t>(b[11]) | static_cast<uint8_t>(b[12]) << 8, c.printed_height);
      EXPECT_EQ(b[13 + c.printed_width / 8 * c.printed_height], '\n');
    }
    EXPECT_TRUE(find_row(enc.rows, "Shop")) << "the rest prints";
  }
  // Wrong Base64 or a length that does not match height x width / 8: no logo.
  for (const std::string& data : {std::string("not base64!"), std::string("AAAA")}) {
    // "AAAA" decodes to 3 bytes where 8 x 1 needs 1. Without a logo, alignment follows the reset
    // and then comes GS ! for the text size, not the raster's GS v.
    ReceiptData d = base_receipt();
    d.store_logo = ReceiptLogo{8, 1, data};
    EXPECT_EQ(encode_receipt(d).bytes[2], 0x1B);
    EXPECT_EQ(encode_receipt(d).bytes[4], 0x01);
    EXPECT_EQ(encode_receipt(d).bytes[3], 0x61);
    EXPECT_EQ(encode_receipt(d).bytes[5], 0x1D);
    EXPECT_EQ(encode_receipt(d).bytes[6], 0x21) << "no raster before the name";
  }
}

TEST(ReceiptLayout, LogoScalingIsNearestNeighbour) {
  // 384 x 2 source: row 0 has only the dot at column 383, row 1 only column 0.
  std::vector<uint8_t> bits(48 * 2, 0);
  // A row is 48 bytes with the leftmost dot in the highest bit, so byte 47 ends row 0 and byte 48
  // begins row 1.
  bits[47] = 0x01;
  bits[48] = 0x80;
  ReceiptData d = base_receipt();
  d.paper_mm = 58;
  d.store_logo = ReceiptLogo{384, 2, testing_receipts::base64(bits)};
  EncodedReceipt enc = encode_receipt(d);
  // 336 x max(1, 336 * 2 / 384) = 336 x 1; dst row 0 takes src row 0, dst
  // column 335 takes src column 335 * 384 / 336 = 382, which is white.
  std::string b(enc.bytes.begin(), enc.bytes.end());
  ASSERT_EQ(b.substr(9, 4), bytes_of({42, 0, 1, 0}));
  EXPECT_EQ(b.substr(13, 42), std::string(42, '\0'));

  // Output column 335 now samples a black dot at 382. Column 334 samples 334 * 384 / 336 = 381,
  // which is white, so the last byte is 0x01 and not 0x03.
  bits.assign(48 * 2, 0);
  bits[0] = 0x80;   // column 0 of row 0
  bits[47] = 0x03;  // columns 382 and 383 of row 0
  d.store_logo = ReceiptLogo{384, 2, testing_receipts::base64(bits)};
  enc = encode_receipt(d);
  b = std::string(enc.bytes.begin(), enc.bytes.end());
  std::string expected(42, '\0');
  expected[0] = static_cast<char>(0x80);
  expected[41] = 0x01;
  EXPECT_EQ(b.substr(13, 42), expected);
}

TEST(ReceiptLayout, RtlPrintsInVisualOrderAndKeepsAlignmentCommands) {
  ReceiptData d = base_receipt();
  d.codepage = 40;
  d.rtl = true;
  d.items = {{"شاي 123", "1", 100}};
  EncodedReceipt enc = encode_receipt(d);
  // U+064A U+0627 U+0634 reversed, as windows-1256: ED C7 D4.
  std::string expected_title = "123 " + bytes_of({0xED, 0xC7, 0xD4});
  EXPECT_TRUE(contains(enc.bytes, expected_title + "\n")) << "title is right-aligned at the line end";
  ReceiptData ltr = d;
  ltr.rtl = false;
  EncodedReceipt plain = encode_receipt(ltr);
  // Collects the parameter byte of each ESC a command in order. Mirroring is done through cell
  // order and padding, so both directions must send the same sequence.
  auto count_align = [](const std::vector<uint8_t>& b) {
    std::string s(b.begin(), b.end()), out;
    for (size_t i = 0; (i = s.find("\x1b\x61", i)) != std::string::npos; i += 3) out += s[i + 2];
    return out;
  };
  EXPECT_EQ(count_align(enc.bytes), count_align(plain.bytes));
}

TEST(ReceiptLayout, PlanRowsMatchTheRowsPrintedWithRasters) {
  ReceiptData d = testing_receipts::card_and_cash_receipt();
  ReceiptPrintPlan plan = build_receipt_print_plan(d);
  std::vector<CheckedRaster> rasters;
  // Raster k is filled with byte k, so its content tells which row it replaced. Two dot rows of
  // 576 / 8 = 72 bytes give the 144 bytes expected for row 5.
  for (size_t k = 0; k < plan.rows.size(); ++k)
    rasters.push_back(CheckedRaster{plan.width, 2, std::vector<uint8_t>(plan.width / 8 * 2, static_cast<uint8_t>(k))});
  EncodedReceipt enc = encode_receipt(d, &rasters);
  EXPECT_EQ(enc.rows, plan.rows);
  // Every row became its raster, preceded by left alignment; no text line is left.
  std::string b(enc.bytes.begin(), enc.bytes.end());
  const std::string r5 = bytes_of({0x1B, 0x61, 0x00, 0x1D, 0x76, 0x30, 0x00, 72, 0, 2, 0}) + std::string(144, '\x05');
  EXPECT_NE(b.find(r5), std::string::npos);
  EXPECT_TRUE(testing_receipts::text_lines(enc.bytes).empty());
}

// Unlike a logo, a text raster must be exactly as wide as the paper; its height is 1 to 96. The
// data must fit the size: at height 3 it has 144 bytes where 216 are needed.
TEST(ReceiptLayout, TextRasterValidation) {
  auto raster = [](uint32_t w, uint32_t h) { return logo_of(w, h); };
  EXPECT_TRUE(validate_text_raster(raster(576, 96), 576));
  EXPECT_TRUE(validate_text_raster(raster(384, 1), 384));
  EXPECT_FALSE(validate_text_raster(raster(384, 10), 576));
  EXPECT_FALSE(validate_text_raster(raster(576, 97), 576));
  EXPECT_FALSE(validate_text_raster(raster(576, 0), 576));
  ReceiptLogo bad = raster(576, 2);
  bad.data_base64.back() = '!';
  EXPECT_FALSE(validate_text_raster(bad, 576));
  ReceiptLogo short_data = raster(576, 2);
  short_data.height = 3;
  EXPECT_FALSE(validate_text_raster(short_data, 576));
  // 384 / 8 * 96 = 4608 bytes, or 6144 Base64 characters. Four more add 3 bytes, so the data
  // length alone causes the refusal.
  ReceiptLogo padded = raster(384, 96);
  EXPECT_EQ(padded.data_base64.size(), 6144u);
  padded.data_base64 += "AAAA";  // decodes, but over the text limit
  padded.height = 96;
  EXPECT_FALSE(validate_text_raster(padded, 384));
}

// The double-size name still reports a width of 28, so cell widths count normal columns and the
// drawn name has room for 14 characters.
TEST(ReceiptLayout, PlanJsonShape) {
  ReceiptData d = base_receipt();
  d.paper_mm = 58;
  json plan = receipt_print_plan_json(build_receipt_print_plan(d));
  EXPECT_EQ(plan["width"], 384);
  const json& first = plan["rows"][0];
  EXPECT_EQ(first["bold"], true);
  EXPECT_EQ(first["double_size"], true);
  EXPECT_EQ(first["rule"], false);
  EXPECT_EQ(first["cells"][0], (json{{"text", "Shop"}, {"x", 2}, {"width", 28}, {"align", 1}, {"ellipsis", true}}));
  bool any_rule = false;
  for (const auto& r : plan["rows"]) any_rule |= r["rule"].get<bool>();
  EXPECT_TRUE(any_rule);
}

}  // namespace
}  // namespace vpos
