#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace vpos {

namespace {

void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::add(std::span<const uint8_t> bytes) {
  check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(ctx_, out.data(), &n));
  check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  return out;
}

}  // namespace vpos
