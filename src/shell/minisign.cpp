#include "shell/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "common/base64.hpp"

namespace vpos::shell {

namespace {

std::optional<std::string> base64_decode_strict(std::string_view in) {
  while (!in.empty() && (in.back() == '\n' || in.back() == '\r' || in.back() == ' ')) in.remove_suffix(1);
  while (!in.empty() && (in.front() == ' ')) in.remove_prefix(1);
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[j] = base64_digit(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool ed25519_verify(const MinisignPublicKey& key, std::string_view sig, std::string_view msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::optional<std::string> decode_minisign_base64(std::string_view text) { return base64_decode_strict(text); }

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto from_line = [](std::string_view line) -> std::optional<MinisignPublicKey> {
    auto raw = base64_decode_strict(line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    MinisignPublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
  };
  auto from_file = [&](std::string_view file) -> std::optional<MinisignPublicKey> {
    for (std::string_view line : split_lines(file)) {
      if (line.empty() || line.starts_with("untrusted comment:")) continue;
      return from_line(line);
    }
    return std::nullopt;
  };
  if (auto k = from_file(text)) return *k;
  if (auto decoded = base64_decode_strict(text)) {
    if (auto k = from_file(*decoded)) return *k;
  }
  return fail("Invalid updater public key");
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                    std::string_view signature_file) {
  std::vector<std::string_view> lines = split_lines(signature_file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return fail("Invalid signature file");
  auto sig = base64_decode_strict(lines[1]);
  if (!sig || sig->size() != 74) return fail("Invalid signature file");
  std::string_view algorithm(sig->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("Unsupported signature algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return fail("The package was signed with a different key");
  std::string_view signature(sig->data() + 10, 64);
  bool ok;
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return fail("Could not hash the package");
    ok = ed25519_verify(key, signature, *digest);
  } else {
    ok = ed25519_verify(key, signature, data);
  }
  if (!ok) return fail("The package signature does not match");
  std::string_view trusted = lines[2].substr(kTrusted.size());
  auto global = base64_decode_strict(lines[3]);
  if (!global || global->size() != 64) return fail("Invalid signature file");
  std::string signed_comment(signature);
  signed_comment.append(trusted);
  if (!ed25519_verify(key, *global, signed_comment)) return fail("The signature's trusted comment does not match");
  return std::string(trusted);
}

}  // namespace vpos::shell
