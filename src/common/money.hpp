// Money in minor units (piasters): signed 64-bit integers, and every stored
// amount within the JavaScript safe range so the UI can hold it exactly.
// Products and quotients are taken in 128 bits and rounded half to even.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace vpos {

inline constexpr int64_t kMaxSafeMoney = 9007199254740991LL;  // 2^53 - 1

inline constexpr bool is_safe_money(int64_t v) { return v >= -kMaxSafeMoney && v <= kMaxSafeMoney; }

// n / d rounded to the nearest integer, ties to the even neighbour; d > 0.
// Fails with "Amount is too large" when the quotient does not fit 64 bits.
Result<int64_t> div_round_half_even(__int128 n, __int128 d);

// Minor units as decimal text with two decimals, "-" in front when negative:
// 1250 -> "12.50", 5 -> "0.05", -150 -> "-1.50". Receipts print it and the
// products CSV writes it.
std::string format_minor_units(int64_t minor);

}  // namespace vpos
