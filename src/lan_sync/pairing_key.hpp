// The pairing-key derivation and the six-digit code that two parties of an
// X25519 exchange compare on their screens. Registers pairing with each other
// and registers pairing with the store server use these same two functions
// with the same two labels, so both deliverables link this one copy.
//
//   lan_pairing_key = SHA-256(key label (23 bytes) || a || b || c || shared secret)
//   pairing_verification_code = first 4 bytes of SHA-256(code label (28 bytes)
//                               || key) as big-endian u32, mod 1,000,000, 6 digits
//
// The texts go in as their bytes, with no separators or lengths. Both are pure
// functions that cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpos {

inline constexpr std::string_view kLanPairingKeyLabel = "vorthane-lan-pairing-v1";     // 23 bytes
inline constexpr std::string_view kPairingCodeLabel = "vorthane-lan-pairing-code-v1";  // 28 bytes
static_assert(kLanPairingKeyLabel.size() == 23);
static_assert(kPairingCodeLabel.size() == 28);

using Bytes32 = std::array<uint8_t, 32>;

Bytes32 lan_pairing_key(const Bytes32& shared_secret, std::string_view a, std::string_view b, std::string_view c);
std::string pairing_verification_code(const Bytes32& pairing_key);

// X25519 through OpenSSL. A key pair lives only in memory; the private half
// is wiped when the value is destroyed.
struct X25519KeyPair {
  Bytes32 private_key{};
  Bytes32 public_key{};
  ~X25519KeyPair();
};
// A fresh key pair from the secure random source; nullopt when the random
// source or OpenSSL fails.
std::optional<X25519KeyPair> x25519_generate();
// The key pair of a private key drawn elsewhere (32 random bytes; X25519
// clamps them when it uses them); nullopt when OpenSSL refuses.
std::optional<X25519KeyPair> x25519_from_private(const Bytes32& private_key);
// The shared secret of our private key and their public key; nullopt when
// OpenSSL refuses. An all-zero result (a small-order public key) is returned
// as is: callers refuse it with their own text.
std::optional<Bytes32> x25519_shared_secret(const X25519KeyPair& own, const Bytes32& their_public);
bool all_zero(const Bytes32& bytes);

}  // namespace vpos
