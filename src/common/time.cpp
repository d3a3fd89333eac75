#include "common/time.hpp"

#include <cstdio>
#include <ctime>

namespace vpos {
namespace {

struct Parts {
  std::tm tm{};
  long long nanos = 0;
};

Parts split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000LL;
  long long frac = ns % 1000000000LL;
  if (frac < 0) {
    frac += 1000000000LL;
    --secs;
  }
  Parts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  gmtime_r(&tt, &p.tm);
  p.nanos = frac;
  return p;
}

}  // namespace

std::string format_rfc3339_millis(std::chrono::system_clock::time_point t) {
  Parts p = split(t);
  char buf[96];  // room for any int fields, so the text is never cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos / 1000000LL);
  return buf;
}

std::string now_rfc3339_millis() { return format_rfc3339_millis(std::chrono::system_clock::now()); }

std::string format_rfc3339_offset(std::chrono::system_clock::time_point t) {
  Parts p = split(t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                        p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out(buf, n);
  if (p.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", p.nanos);
    std::string f(frac);
    // 3, 6 or 9 digits: as few of those groups as show the time exactly.
    while (f.size() > 3 && f.compare(f.size() - 3, 3, "000") == 0) f.resize(f.size() - 3);
    out += '.';
    out += f;
  }
  out += "+00:00";
  return out;
}

namespace {
bool time_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

std::optional<std::pair<long long, long>> parse_rfc3339(std::string_view s) {
  // date-time = full-date "T" partial-time time-offset (RFC 3339 section 5.6)
  auto num = [&](std::size_t pos, std::size_t len, long long& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!time_digit(s[i])) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  long long y, mo, d, h, mi, se;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  std::size_t p = 19;
  long nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t start = p;
    long scale = 100000000;
    while (p < s.size() && time_digit(s[p])) {
      if (scale > 0) nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  long long offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    long long oh, om;
    if (!num(p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  long long secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return std::pair<long long, long>{secs, nanos};
}

}  // namespace vpos
