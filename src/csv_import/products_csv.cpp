/*
 * Turns the text of a products CSV into cells and numbers, and writes guarded text, quantities and
 * the header line in the same format. A reader checks the header first, passes each record through
 * product_row_cells, then gives single cells to the number parsers, which don't cut off or round
 * what they can't hold but fail with the text in the message. Guarding and unguarding ask the same
 * test, needs_formula_guard, so a change to it changes both directions at once. Nothing is kept
 * between calls.
 */
#include "csv_import/products_csv.hpp"

#include <charconv>

#include "common/utf8.hpp"

namespace vpos {

namespace {

constexpr uint64_t kDecimalLimit = 9007199254740992ULL;  // 2^53: every value stays below it

// True for empty text as well, so a caller that needs at least one digit checks for that itself.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits to a value below kDecimalLimit, or nullopt.
std::optional<uint64_t> digits_value(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is below 2^53 before the next multiplication and v * 10 + 9
    // can't overflow 64 bits, however long the text is.
    if (v >= kDecimalLimit) return std::nullopt;
  }
  return v;
}

std::string joined_header() {
  std::string names;
  for (std::string_view name : kProductsCsvHeader) {
    if (!names.empty()) names += ',';
    names += name;
  }
  return names;
}

}  // namespace

Result<> check_products_csv_header(const std::vector<std::string>& header) {
  bool ok = header.size() >= kProductsCsvHeader.size();
  // The ok in the condition also keeps a header with fewer than 11 fields from being indexed past
  // its end.
  for (size_t i = 0; ok && i < kProductsCsvHeader.size(); ++i)
    ok = trim_white_space(header[i]) == kProductsCsvHeader[i];
  if (ok) return {};
  return fail("Unexpected CSV header. Expected columns starting with: " + joined_header());
}

namespace {

// The text after its leading Unicode white space.
std::string_view after_white_space(std::string_view text) {
  size_t i = 0;
  while (size_t w = white_space_at(text, i)) i += w;
  return text.substr(i);
}

// [+-]digits[.digits], white space around it allowed: a spreadsheet reads it
// as the number it is, never as a formula.
bool plain_number(std::string_view text) {
  std::string_view s = trim_white_space(text);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  // The "x" is never tested: without a dot the last condition is already true. With a dot, digits
  // must follow it, so "-5." is no plain number here.
  std::string_view fraction = dot == std::string_view::npos ? std::string_view("x") : s.substr(dot + 1);
  return !whole.empty() && all_digits(whole) &&
         (dot == std::string_view::npos || (!fraction.empty() && all_digits(fraction)));
}

}  // namespace

bool needs_formula_guard(std::string_view text) {
  std::string_view s = text;
  while (s.starts_with('\'')) s.remove_prefix(1);
  std::string_view start = after_white_space(s);
  if (start.empty() || std::string_view("=+-@").find(start[0]) == std::string_view::npos) return false;
  return !plain_number(s);
}

std::string formula_guarded(std::string_view text) {
  return needs_formula_guard(text) ? "'" + std::string(text) : std::string(text);
}

std::string formula_unguarded(std::string_view cell) {
  // The apostrophe goes only when the rest would have been guarded: "'=A1" becomes "=A1" and
  // "''=A1" becomes "'=A1", while "'hello" and "'-5" keep theirs.
  if (cell.starts_with('\'') && needs_formula_guard(cell.substr(1))) cell.remove_prefix(1);
  return std::string(cell);
}

std::array<std::string, 11> product_row_cells(const std::vector<std::string>& fields) {
  std::array<std::string, 11> cells;
  for (size_t i = 0; i < cells.size() && i < fields.size(); ++i) cells[i] = std::string(trim_white_space(fields[i]));
  // After the trimming, because the guard is recognised only as the very first character.
  for (size_t i : kProductsCsvTextColumns) cells[i] = formula_unguarded(cells[i]);
  return cells;
}

Result<int64_t> parse_decimal_scaled(std::string_view cell, int scale) {
  const std::string_view text = trim_white_space(cell);
  auto bad = [&] {
    return fail(std::string(scale == 2 ? "Bad money value: " : "Bad quantity value: ") + std::string(text));
  };
  std::string_view s = text;
  bool negative = false;
  if (s.starts_with('-')) {
    negative = true;
    s.remove_prefix(1);
  } else if (s.starts_with('+')) {
    s.remove_prefix(1);
  }
  std::string_view whole = s, fraction;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    fraction = s.substr(dot + 1);
    if (fraction.find('.') != std::string_view::npos) return bad();
  }
  // An empty fraction passes all_digits, which is what lets "12." through. Too many digits fail
  // instead of being rounded: "1.234" is refused at scale 2.
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction) || fraction.size() > static_cast<size_t>(scale))
    return bad();
  auto w = digits_value(whole);
  if (!w) return bad();
  uint64_t unit = 1;
  for (int i = 0; i < scale; ++i) unit *= 10;
  uint64_t frac = 0;
  for (char c : fraction) frac = frac * 10 + static_cast<uint64_t>(c - '0');
  // Pads the fraction to the full scale: for "12.5" at scale 2, frac goes from 5 to 50 and the
  // value is 12 * 100 + 50 = 1250.
  for (size_t i = fraction.size(); i < static_cast<size_t>(scale); ++i) frac *= 10;
  // w < 2^53 and unit <= 1000, so the product fits 64 bits.
  uint64_t value = *w * unit + frac;
  // The limit holds for the scaled value too: "90071992547409.92" passes digits_value, but gives
  // exactly 2^53 at scale 2 and is refused.
  if (value >= kDecimalLimit) return bad();
  int64_t v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

// The cell is not trimmed here, so white space in it fails, as do trailing characters ("12a") and
// values beyond 64 bits.
Result<int64_t> parse_whole_number(std::string_view cell, std::string_view label) {
  std::string_view s = cell;
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes a leading "-" itself; "+-5" and "--5" are refused.
  bool ok =
      !s.empty() && ec == std::errc() && end == s.data() + s.size() && !(s.size() != cell.size() && s.starts_with('-'));
  if (!ok) return fail("Bad " + std::string(label) + ": " + std::string(cell));
  return v;
}

std::string format_quantity_milli(int64_t milli) {
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  uint64_t mag = milli < 0 ? 0 - static_cast<uint64_t>(milli) : static_cast<uint64_t>(milli);
  std::string out = milli < 0 ? "-" : "";
  out += std::to_string(mag / 1000);
  if (uint64_t rest = mag % 1000; rest != 0) {
    std::string digits = std::to_string(rest);
    // Restores the zeros to_string drops: 50 becomes "050", then "05" once the trailing zero goes,
    // giving "0.05".
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

std::string products_csv_header_line() { return joined_header() + "\n"; }

}  // namespace vpos
