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
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                p.nanos / 1000000LL);
  return buf;
}

std::string now_rfc3339_millis() { return format_rfc3339_millis(std::chrono::system_clock::now()); }

std::string format_rfc3339_offset(std::chrono::system_clock::time_point t) {
  Parts p = split(t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900,
                        p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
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

}  // namespace vpos
