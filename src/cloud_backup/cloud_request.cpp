/*
 * Builds the call options that authenticate a request to the account routes. The hex key is
 * decoded and hashed into the bearer value first, then each value bound for a header is checked
 * before it is joined to its name, and the first failure ends the work. The decoded key lives only
 * in a local array, wiped on both ways out once decoding has begun.
 */
#include "cloud_backup/cloud_request.hpp"

#include "admin_api/remote_config.hpp"

#include <openssl/crypto.h>

#include <array>

#include "common/hex.hpp"
#include "common/sha256.hpp"

namespace vpos {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header value may hold visible characters, spaces and tabs only.
bool header_value_ok(std::string_view v) {
  // Read as unsigned so that byte 0xC3 compares as 195 and passes; as a negative char it would
  // fall below 0x20. CR and LF are refused because they would end the header line.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

std::optional<std::string> cloud_bearer_value(std::string_view key_hex) {
  if (key_hex.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(key_hex[2 * i]), lo = hex_digit(key_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // A plain memset just before the array goes out of scope could be optimised away;
      // OPENSSL_cleanse is not.
      OPENSSL_cleanse(key.data(), key.size());
      return std::nullopt;
    }
    // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
    key[i] = uint8_t(hi << 4 | lo);
  }
  const Sha256Digest d = Sha256().add(kCloudBearerLabel).add(key).finish();
  OPENSSL_cleanse(key.data(), key.size());
  return to_hex(d);
}

Result<ApiCallOptions> prepare_cloud_request(std::string_view machine_uid, std::string_view account_id,
                                             std::string_view key_hex) {
  auto bearer = cloud_bearer_value(key_hex);
  if (!bearer) return fail("Invalid account backup key");
  ApiCallOptions o = default_api_call_options();
  o.timeout = std::chrono::milliseconds(0);
  o.connect_timeout = std::chrono::seconds(30);
  o.read_timeout = std::chrono::seconds(90);
  std::string auth = "Bearer " + *bearer;
  if (!header_value_ok(auth)) return fail("Invalid backup authentication");
  // The identifier is the at-rest key of pos.db.enc: only its one-way
  // digest, the value the heartbeat already names this PC by, leaves the PC.
  const std::string device = heartbeat_device_hash(machine_uid);
  if (!header_value_ok(device)) return fail("Invalid register");
  if (!header_value_ok(account_id)) return fail("Invalid account backup");
  o.headers = {"authorization: " + auth, "x-machine-uid: " + device, "x-backup-account-id: " + std::string(account_id)};
  return o;
}

}  // namespace vpos
