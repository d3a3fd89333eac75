/*
 * Draws 32 random bytes, encodes them as hexadecimal text and wipes the buffer before returning; a
 * failed draw aborts the process.
 */
#include "store_service/server/tokens.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/hex.hpp"
#include "common/os_random.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {

std::string new_random_token() {
  uint8_t bytes[32];
  if (auto r = fill_os_random(bytes, sizeof bytes); !r) {
    std::fprintf(stderr, "Vorthane store server: random source failed: %s\n", r.error().message.c_str());
    std::abort();
  }
  std::string token = to_hex(bytes);
  // Wiped after the encoding reads it; the returned string still carries the secret.
  wipe_secret(bytes, sizeof bytes);
  return token;
}

}  // namespace vpos
