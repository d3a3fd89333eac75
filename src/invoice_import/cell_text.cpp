// Cell texts shared by the workbook readers: numbers.
#include <charconv>
#include <cmath>

#include "invoice_import/readers.hpp"

namespace vpos {

namespace {

// Whether a decimal as written is already the shortest text of the double
// it reads as: an optional minus, an integer part without leading zeros, a
// fraction ending in a nonzero digit, at most 15 digits from the first
// nonzero one on and no more than 24 characters, and not "-0". Any decimal
// of at most 15 significant digits reads back from its double unchanged,
// and no shorter decimal reads as that double (two such decimals never
// share one), so its fixed form is these very digits; the length keeps it
// among the normal doubles.
bool is_shortest_decimal(std::string_view text) {
  if (text.size() > 24) return false;
  size_t i = text.starts_with('-') ? 1 : 0;
  const size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t int_digits = i - int_start;
  if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) return false;
  const bool zero_int = text[int_start] == '0';
  size_t significant = zero_int ? 0 : int_digits;
  if (i < text.size()) {
    if (text[i] != '.' || i + 1 == text.size() || text.back() == '0') return false;
    bool seen_nonzero = !zero_int;
    for (size_t k = i + 1; k < text.size(); ++k) {
      const char c = text[k];
      if (c < '0' || c > '9') return false;
      if (c != '0') seen_nonzero = true;
      if (seen_nonzero) ++significant;
    }
  } else if (zero_int && int_start == 1) {
    return false;  // "-0" is "0"
  }
  return significant <= 15;
}

}  // namespace

std::string number_text(double value) {
  if (value == 0) return "0";  // -0 too: a shop's sheet has no negative zero
  // Fixed notation in its shortest round-trip form: 1e300 has 301 digits,
  // the smallest subnormal 327 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::optional<std::string> decimal_number_text(std::string_view text) {
  if (is_shortest_decimal(text)) return std::string(text);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return number_text(v);
}

}  // namespace vpos
