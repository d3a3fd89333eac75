// Standard Base64 (RFC 4648 alphabet A-Z a-z 0-9 + /).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// URL-safe Base64 without padding ("-" and "_" for "+" and "/"), the form of
// every key, nonce and ciphertext that registers exchange. Decoding is as
// strict as above: no "=", no "+" or "/", no length that no byte count gives,
// unused low bits of the last symbol zero; so every byte string has exactly
// one accepted text.
std::string base64url_encode(const uint8_t* data, size_t n);
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
inline std::string base64url_encode(const std::vector<uint8_t>& bytes) {
  return base64url_encode(bytes.data(), bytes.size());
}
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace vpos
