// SHA-256 through OpenSSL's EVP interface: the one digest helper beside the
// hex text of common/hex.hpp.
//
// Sha256 hashes its parts one after the other, as if they were one string:
// Sha256().add(label).add(key).finish(). sha256_of is the one-part form.
// The digest is always produced: EVP fails for SHA-256 only when memory runs
// out, which throws std::bad_alloc as any allocation does. The hash state is
// cleansed when the object goes, so a secret hashed here leaves no copy.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vpos {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& add(std::span<const uint8_t> bytes);
  Sha256& add(std::string_view text) {
    return add(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // The digest of all added so far; the object then starts afresh.
  Sha256Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

inline Sha256Digest sha256_of(std::span<const uint8_t> bytes) { return Sha256().add(bytes).finish(); }
inline Sha256Digest sha256_of(std::string_view text) { return Sha256().add(text).finish(); }

}  // namespace vpos
