#include "common/money.hpp"

#include <limits>

namespace vpos {

Result<int64_t> div_round_half_even(__int128 n, __int128 d) {
  __int128 q = n / d;
  __int128 r = n - q * d;
  if (r < 0) {  // make q the floor, 0 <= r < d
    q -= 1;
    r += d;
  }
  __int128 rest = d - r;
  if (rest < r || (rest == r && (q & 1) != 0)) q += 1;
  if (q < std::numeric_limits<int64_t>::min() || q > std::numeric_limits<int64_t>::max())
    return fail("Amount is too large");
  return static_cast<int64_t>(q);
}

}  // namespace vpos
