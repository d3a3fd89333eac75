// The store engine's two text readers from arbitrary bytes, picked by the
// first byte: atob's strict Base64 (a text is accepted exactly when it is
// the standard encoding of the bytes it decodes to, checked against
// OpenSSL's encoder) and __storeSql's parameter list (accepted only as one
// JSON array no deeper than the limit, and then read back the same).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/canonical_json.hpp"
#include "store_service/engine/domain_host.hpp"

namespace {

std::string encode(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

size_t depth(const vpos::json& v) {
  size_t deepest = 0;
  if (v.is_structured())
    for (const auto& child : v) deepest = std::max(deepest, depth(child));
  return v.is_structured() ? deepest + 1 : 0;
}

void base64(std::string_view text) {
  auto decoded = vpos::decode_base64_strict(text);
  if (decoded && encode(*decoded) != text) std::abort();  // accepted, so it must be canonical
  // Every canonical encoding is accepted and gives its bytes back.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  auto round = vpos::decode_base64_strict(encode(bytes));
  if (!round || *round != bytes) std::abort();
}

void bindings(std::string_view text) {
  auto parsed = vpos::parse_domain_sql_bindings(text);
  if (!parsed) {
    if (parsed.error().message != vpos::kInvalidDomainBindings) std::abort();
    return;
  }
  if (!parsed->is_array() || depth(*parsed) > vpos::kMaxDomainBindingDepth) std::abort();
  auto again = vpos::parse_domain_sql_bindings(parsed->dump());
  if (!again || *again != *parsed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) base64(text);
  else bindings(text);
  return 0;
}
