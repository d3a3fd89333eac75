// Cell texts shared by the workbook readers: numbers and FreeXL's dates.
#include <charconv>
#include <cmath>

#include "invoice_import/readers.hpp"

namespace vpos {

std::string number_text(double value) {
  if (value == 0) return "0";  // -0 too: a shop's sheet has no negative zero
  // Fixed notation in its shortest round-trip form: 1e300 has 301 digits,
  // the smallest subnormal 327 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

std::optional<double> seconds_of(std::string_view s) {  // "HH:MM:SS"
  unsigned h, m, sec;
  if (s.size() != 8 || s[2] != ':' || s[5] != ':' || !digits(s, 0, 2, h) || !digits(s, 3, 2, m) ||
      !digits(s, 6, 2, sec) || h > 23 || m > 59 || sec > 59)
    return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec;
}

}  // namespace

std::optional<double> serial_from_freexl_text(std::string_view text, bool date1904) {
  if (text.size() == 8) {
    auto secs = seconds_of(text);
    if (!secs) return std::nullopt;
    return *secs / 86400.0;
  }
  unsigned y, m, d;
  if ((text.size() != 10 && text.size() != 19) || text[4] != '-' || text[7] != '-' || !digits(text, 0, 4, y) ||
      !digits(text, 5, 2, m) || !digits(text, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
    return std::nullopt;
  double secs = 0;
  if (text.size() == 19) {
    if (text[10] != ' ') return std::nullopt;
    auto s = seconds_of(text.substr(11));
    if (!s) return std::nullopt;
    secs = *s;
  }
  int64_t days;
  if (date1904) {
    days = days_from_civil(y, m, d) - days_from_civil(1904, 1, 1);
  } else {
    // The 1900 system counts a 29 February 1900 that never was: serial 61 is
    // 1 March 1900, serial 1 is 1 January 1900.
    days = days_from_civil(y, m, d) - days_from_civil(1899, 12, 30);
    if (days < 61) days -= 1;
  }
  // One division of whole seconds: the closest double to the exact time,
  // as the workbook stored it.
  return (static_cast<double>(days) * 86400.0 + secs) / 86400.0;
}

}  // namespace vpos
