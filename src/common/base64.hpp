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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpos {

// URL-safe Base64 without padding ("A"-"Z", "a"-"z", "0"-"9", "-", "_"), the
// form of every key, nonce and ciphertext that registers exchange. Strict on
// decoding: no "=" and no character outside the alphabet, a length that no
// byte count gives (4k+1) is refused, and so is a final digit whose unused low
// bits are not zero, so every byte string has exactly one accepted text.
inline int base64url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

inline std::string base64url_encode(const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
inline std::string base64url_encode(const std::vector<uint8_t>& bytes) {
  return base64url_encode(bytes.data(), bytes.size());
}

inline std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = base64url_digit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // unused low bits of the final digit
  return out;
}

}  // namespace vpos
