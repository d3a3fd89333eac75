// Standard Base64 (RFC 4648 alphabet A-Z a-z 0-9 + /).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

// The 6-bit value of a Base64 digit; -1 for any other character ('=' too).
inline int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: the length a multiple of 4, "=" only as the canonical
// padding of the last group, nothing outside the alphabet (white space
// included) and the unused low bits of the last symbol zero. So a text is
// accepted exactly when encoding its bytes gives the text back. Failures:
// "Invalid Base64 length", "Invalid Base64 symbol", "Invalid Base64 trailing bits".
// The receipt logo and the store engine's atob decode with it; the PHC and
// update-signature readers keep their own rules.
Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace vpos
