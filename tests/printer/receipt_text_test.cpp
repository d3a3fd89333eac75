/*
 * Checks the text steps behind a receipt line: UTF-8 decoding, whitespace cleanup, shortening,
 * right-to-left reordering, encoding to printer bytes, and money formatting. Each function is
 * called on its own with small tables of input and expected output. Apart from the byte encoder
 * and the money formatter, the steps work on UTF-32, so lengths count code points and not bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "printer/receipt_text.hpp"

namespace vpos {
namespace {

std::string line_bytes(std::u32string_view text, bool windows_1256) {
  auto b = encode_receipt_line(text, windows_1256);
  return std::string(b.begin(), b.end());
}

// windows-1256 as the WHATWG Encoding Standard defines it: the code point
// of every byte from 0x80 to 0xFF.
constexpr char32_t kWindows1256Upper[128] = {
    0x20AC, 0x067E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0679, 0x2039, 0x0152,
    0x0686, 0x0698, 0x0688, 0x06AF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x06A9, 0x2122,
    0x0691, 0x203A, 0x0153, 0x200C, 0x200D, 0x06BA, 0x00A0, 0x060C, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x06BE, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x061B, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x061F, 0x06C1,
    0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627, 0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D,
    0x062E, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x0636, 0x00D7, 0x0637, 0x0638, 0x0639,
    0x063A, 0x0640, 0x0641, 0x0642, 0x0643, 0x00E0, 0x0644, 0x00E2, 0x0645, 0x0646, 0x0647, 0x0648, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x0649, 0x064A, 0x00EE, 0x00EF, 0x064B, 0x064C, 0x064D, 0x064E, 0x00F4,
    0x064F, 0x0650, 0x00F7, 0x0651, 0x00F9, 0x0652, 0x00FB, 0x00FC, 0x200E, 0x200F, 0x06D2,
};

// The table index plus 0x80 is the expected byte: U+0634 stands at index 84, so it must encode to
// 0xD4. The ASCII loop stops before 0x7F because that control is dropped.
TEST(ReceiptText, Windows1256MapsEveryUpperCodePoint) {
  for (int i = 0; i < 128; ++i) {
    char32_t c = kWindows1256Upper[i];
    EXPECT_EQ(line_bytes(std::u32string(1, c), true), std::string(1, static_cast<char>(0x80 + i)))
        << std::hex << "U+" << static_cast<uint32_t>(c);
  }
  for (char32_t c = 0x20; c < 0x7F; ++c)
    EXPECT_EQ(line_bytes(std::u32string(1, c), true), std::string(1, static_cast<char>(c)));
}

TEST(ReceiptText, CharacterTableThroughBothEncodings) {
  struct Case {
    const char* name;
    std::u32string text;
    std::string windows_1256;
    std::string fallback;
  };
  // In windows-1256 a character outside the code page becomes a decimal reference such as &#1633;.
  // The fallback writes one question mark per UTF-8 byte, so the euro sign gives three and the
  // emoji four. "\x80" and "5" are separate literals because a hex escape would take the 5 as
  // another digit.
  const Case cases[] = {
      {"Arabic letters", U"شاي", "\xD4\xC7\xED", "??????"},
      {"Arabic-Indic digits", U"\u0661\u0662", "&#1633;&#1634;", "????"},
      {"Extended Arabic-Indic digit", U"\u06F5", "&#1781;", "??"},
      {"Arabic comma and question mark", U"\u060C\u061F", "\xA1\xBF", "????"},
      {"euro sign", U"\u20AC5",
       "\x80"
       "5",
       "???5"},
      {"emoji", U"\U0001F600", "&#128512;", "????"},
      {"combining acute", U"e\u0301", "e&#769;", "e??"},
      {"Arabic shadda (in the code page)", U"\u0651", "\xF8", "??"},
      {"check mark", U"\u2713", "&#10003;", "???"},
      {"Latin with accent", U"caf\u00E9", "caf\xE9", "caf??"},
      {"ASCII", U"Tea 15.00", "Tea 15.00", "Tea 15.00"},
      {"controls never reach the printer", U"a\u0007\u007F\u0085b", "a&#133;b", "a????b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_bytes(c.text, true), c.windows_1256) << c.name;
    EXPECT_EQ(line_bytes(c.text, false), c.fallback) << c.name;
  }
}

TEST(ReceiptText, Normalize) {
  struct Case {
    std::u32string in, out;
  };
  // Runs of whitespace, including U+00A0 and U+3000, become one space and the ends are trimmed.
  // Since controls go afterwards, a second pass could still change the result: "a  b" would become
  // "a b".
  const Case cases[] = {
      {U"  Tea \t\n  time  ", U"Tea time"},
      {U"a\u00A0\u2003b\u3000c", U"a b c"},
      {U"a\u0001b", U"ab"},
      {U"a \u0001 b", U"a  b"},  // collapsed first, control dropped after
      {U"\u0085\u0009", U""},
      {U"x\u009Fy\u0080", U"xy"},
      {U"", U""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_receipt_text(c.in), c.out) << u32_to_utf8(c.in);
}

// Above width 3 the last three places hold the dots, so width 6 keeps 3 characters. At 3 or less
// there is no room for both, and the text is simply cut.
TEST(ReceiptText, FitAndCutCountCharacters) {
  EXPECT_EQ(fit_receipt_text(U"abcdef", 6), U"abcdef");
  EXPECT_EQ(fit_receipt_text(U"abcdefg", 6), U"abc...");
  EXPECT_EQ(fit_receipt_text(U"abcdefg", 4), U"a...");
  EXPECT_EQ(fit_receipt_text(U"abcdefg", 3), U"abc");
  EXPECT_EQ(fit_receipt_text(U"abcdefg", 0), U"");
  EXPECT_EQ(fit_receipt_text(U"شاي بالنعناع", 6), U"شاي...");  // characters, not bytes
  EXPECT_EQ(cut_receipt_text(U"abcdefg", 4), U"abcd");
  EXPECT_EQ(cut_receipt_text(U"ab", 4), U"ab");
}

TEST(ReceiptText, RightToLeftReordering) {
  struct Case {
    std::u32string in, out;
  };
  // When Arabic is present the order of the words is reversed, but only Arabic words are also
  // reversed inside. So "Lipton 2x" comes out as "2x Lipton", with both words still readable.
  const Case cases[] = {
      {U"Tea 123", U"Tea 123"},  // no Arabic: unchanged
      {U"شاي 123", U"123 ياش"},  // digits keep reading order
      {U"شاي Lipton 2x", U"2x Lipton ياش"},
      {U"سعر: 15.00", U"15.00 :رعس"},              // ASCII punctuation joins its run
      {U"\u0661\u0662 شاي", U"ياش \u0662\u0661"},  // Arabic-Indic digits are reversed like letters
      {U"ب", U"ب"},
  };
  for (const auto& c : cases) EXPECT_EQ(reorder_rtl_text(c.in), c.out) << u32_to_utf8(c.in);
}

// Valid text survives the round trip. Malformed input yields one U+FFFD per bad byte here, so the
// original bytes cannot be recovered.
TEST(ReceiptText, Utf8RoundTripAndRepair) {
  const std::string s = "a\u00E9\u0634\u20AC\U0001F600";
  EXPECT_EQ(utf8_to_u32(s), U"a\u00E9\u0634\u20AC\U0001F600");
  EXPECT_EQ(u32_to_utf8(utf8_to_u32(s)), s);
  EXPECT_EQ(utf8_to_u32("\xC3"), U"\uFFFD");
  EXPECT_EQ(utf8_to_u32("\xC0\xAF"), U"\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(utf8_to_u32("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");  // surrogate
}

// The sign needs its own handling, since -1 has a whole part of 0 and would lose it. INT64_MIN has
// no positive counterpart in int64_t, so plain negation would overflow.
TEST(ReceiptText, MoneyFormat) {
  EXPECT_EQ(format_minor_units(0), "0.00");
  EXPECT_EQ(format_minor_units(5), "0.05");
  EXPECT_EQ(format_minor_units(1500), "15.00");
  EXPECT_EQ(format_minor_units(-1), "-0.01");
  EXPECT_EQ(format_minor_units(-123456), "-1234.56");
  EXPECT_EQ(format_minor_units(INT64_MIN), "-92233720368547758.08");
  EXPECT_EQ(format_minor_units(INT64_MAX), "92233720368547758.07");
}

}  // namespace
}  // namespace vpos
