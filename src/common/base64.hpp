// The standard Base64 alphabet (A-Z a-z 0-9 + /). Each decoder keeps its own
// rules for padding, whitespace and trailing bits.
#pragma once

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

}  // namespace vpos
