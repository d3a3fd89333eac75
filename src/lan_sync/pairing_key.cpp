/*
 * Creates X25519 key pairs, combines one side's private key with the other side's public key into
 * a shared secret, and hashes that secret down to a pairing key and a six-digit code. A pair from
 * x25519_generate or x25519_from_private feeds x25519_shared_secret; its result goes through
 * lan_pairing_key and then pairing_verification_code. OpenSSL handles sit in unique_ptr wrappers,
 * so early returns free them.
 */
#include "lan_sync/pairing_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "common/sha256.hpp"

namespace vpos {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
}  // namespace

Bytes32 lan_pairing_key(const Bytes32& shared_secret, std::string_view a, std::string_view b, std::string_view c) {
  return Sha256().add(kLanPairingKeyLabel).add(a).add(b).add(c).add(shared_secret).finish();
}

std::string pairing_verification_code(const Bytes32& pairing_key) {
  const Sha256Digest digest = Sha256().add(kPairingCodeLabel).add(pairing_key).finish();
  // Digest bytes 00 0F 42 41 give v = 1000001, which leaves 1 after the modulo and prints as
  // "000001".
  uint32_t v = (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) | digest[3];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
  return buf;
}

// A plain memset before destruction may be optimised away; OPENSSL_cleanse is not. Declaring a
// destructor also suppresses the implicit move, so pairs are copied and each copy wipes its own
// bytes.
X25519KeyPair::~X25519KeyPair() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

std::optional<X25519KeyPair> x25519_generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return std::nullopt;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return std::nullopt;
  Pkey key(raw);
  std::optional<X25519KeyPair> pair(std::in_place);
  size_t len = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), pair->private_key.data(), &len) != 1 || len != 32) return std::nullopt;
  // OpenSSL reads len as the buffer's capacity and overwrites it with the length written, so it is
  // set again.
  len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), pair->public_key.data(), &len) != 1 || len != 32) return std::nullopt;
  return pair;
}

std::optional<X25519KeyPair> x25519_from_private(const Bytes32& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return std::nullopt;
  std::optional<X25519KeyPair> pair(std::in_place);
  pair->private_key = private_key;
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), pair->public_key.data(), &len) != 1 || len != 32) return std::nullopt;
  return pair;
}

std::optional<Bytes32> x25519_shared_secret(const X25519KeyPair& own, const Bytes32& their_public) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.private_key.data(), 32));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, their_public.data(), 32));
  if (!mine || !theirs) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::nullopt;
  // OpenSSL refuses an all-zero result itself; the caller words that refusal.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0) != 1) return std::nullopt;
  Bytes32 out{};
  size_t len = 32;
  // A failed derive comes back as 32 zero bytes, not nullopt, so callers need all_zero as well as
  // the nullopt check.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) return Bytes32{};
  return out;
}

bool all_zero(const Bytes32& bytes) {
  uint8_t acc = 0;
  for (uint8_t b : bytes) acc |= b;
  return acc == 0;
}

}  // namespace vpos
