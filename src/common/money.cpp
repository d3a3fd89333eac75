#include "common/money.hpp"

#include <cassert>
#include <limits>

namespace vpos {

Result<int64_t> div_round_half_even(__int128 n, __int128 d) {
  assert(d > 0);
  __int128 q = n / d;
  __int128 r = n - q * d;
  if (r < 0) {  // make q the floor, 0 <= r < d
    q -= 1;
    r += d;
  }
  assert(r >= 0 && r < d);
  __int128 rest = d - r;
  if (rest < r || (rest == r && (q & 1) != 0)) q += 1;
  if (q < std::numeric_limits<int64_t>::min() || q > std::numeric_limits<int64_t>::max())
    return fail("Amount is too large");
  return static_cast<int64_t>(q);
}

std::string format_minor_units(int64_t minor) {
  // Magnitude in unsigned arithmetic so the most negative value has one too.
  uint64_t mag = minor < 0 ? 0 - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
  std::string frac = std::to_string(mag % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return (minor < 0 ? "-" : "") + std::to_string(mag / 100) + "." + frac;
}

}  // namespace vpos
