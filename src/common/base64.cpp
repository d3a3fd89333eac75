#include "common/base64.hpp"

namespace vpos {

Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid Base64 length");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = base64_digit(text[i + k]);
      if (v[k] < 0) return fail("Invalid Base64 symbol");
    }
    if ((pad == 2 && (v[1] & 0x0F)) || (pad == 1 && (v[2] & 0x03))) return fail("Invalid Base64 trailing bits");
    out.push_back(static_cast<uint8_t>(v[0] << 2 | v[1] >> 4));
    if (pad < 2) out.push_back(static_cast<uint8_t>((v[1] & 0x0F) << 4 | v[2] >> 2));
    if (pad < 1) out.push_back(static_cast<uint8_t>((v[2] & 0x03) << 6 | v[3]));
  }
  return out;
}

std::string base64url_encode(const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) out += kAlphabet[v & 63];
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  // The standard alphabet with padding, then the one strict decoder.
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (standard.size() % 4 != 0) standard += '=';
  auto bytes = decode_base64_strict(standard);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace vpos
