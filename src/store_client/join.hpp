// Joining a store as a new register, the register's half of pairing.
//
// The register reads the store's identity and certificate over an
// unverified first contact (GET /v1/pairing/info), then greets the store
// through the pinned client built on that certificate, shows the six-digit
// code both sides derive, and polls until an administrator decides. On
// approval it opens its RegisterConnection, sealed under the pairing key,
// checks it against what it sent and saves it as store-register.enc.
//
// Invariants:
// - The pending join (JoinIntent) is on disk in store-join.enc before the
//   first greeting leaves, and the same keys and identifiers are used until
//   the join completes or is cancelled: a crash or a lost reply is repaired
//   by joining again with the same endpoint and name, which re-sends the
//   identical greeting.
// - The pairing key binds the shared secret to the request, the device and
//   the SHA-256 of the certificate the first contact returned, and that same
//   certificate is the only one the greeting and the result trust. A party
//   that swapped the certificate on first contact therefore makes the two
//   screens show different codes, and cannot read or forge the result.
// - A low-order store key (X25519 refused or an all-zero secret) is
//   "Invalid pairing key", whichever way the X25519 layer reports it.
// - Every pairing reply is counted as it arrives; past 32,768 bytes the
//   transfer stops with "Invalid pairing response size".
//
// The command bodies below are for a caller that holds the setup lock
// (PairingLock) and has checked the directory once before taking it; each
// checks it again itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "lan_sync/pairing_key.hpp"
#include "store_client/https_client.hpp"
#include "store_service/protocol/register_connection.hpp"

namespace vpos {

inline constexpr const char* kStoreJoinFile = "store-join.enc";
inline constexpr size_t kPairingResponseLimit = 32768;
inline constexpr uint16_t kDefaultStorePort = 43200;
inline constexpr size_t kMaxRegisterNameBytes = 100;

// The endpoint as typed or discovered, normalised ("192.168.1.50" ->
// "192.168.1.50:43200", "[FE80::1]:5000" -> "[fe80::1]:5000"), or
// "setup_invalid_address". White space around it is ignored; only private
// LAN addresses (IPv4 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16; IPv6
// ::1, fc00::/7, fe80::/10) and ports other than 0 are accepted.
Result<std::string> parse_store_endpoint(std::string_view text);

// The greeting, as the register fills it.
struct JoinHello {
  std::string request_id;  // UUID v7
  std::string device_id;   // UUID v7, new for every join
  std::string name;        // trimmed
  std::string public_key;  // 64 lower-case hex characters
  bool operator==(const JoinHello&) const = default;
};

// The pending join kept in store-join.enc (JSON members in this order).
struct JoinIntent {
  std::string endpoint;  // normalised
  JoinHello hello;
  std::string private_key;                 // "private": 64 lower-case hex characters
  RegisterConnection connection;           // provisional: storeId, certificatePem, endpoint
  std::optional<std::string> host_public;  // the store's key, once it answered
  bool operator==(const JoinIntent&) const = default;
};

// The greeting's body: requestId, deviceId, name, publicKey.
nlohmann::ordered_json join_hello_json(const JoinHello& hello);
std::string encode_join_intent(const JoinIntent& intent);
// Strict: exactly the five members (hello with its four, connection as the
// register connection codec reads it); "Invalid pairing recovery state".
Result<JoinIntent> decode_join_intent(std::string_view text);

// Missing or unreadable file: "setup_pairing_expired"; decrypt_with_secret's
// texts; then decode_join_intent's.
Result<JoinIntent> load_join_intent(const std::filesystem::path& dir, const std::string& secret);
Result<> save_join_intent(const std::filesystem::path& dir, const JoinIntent& intent, const std::string& secret);

// host_public must be 32 bytes of hex and the X25519 exchange must give a
// non-zero secret ("Invalid pairing key"); private_key must be 32 bytes of
// hex ("Invalid pairing state").
Result<Bytes32> derive_pairing_key(const JoinIntent& intent);
// The six digits: "Invalid pairing state", "Pairing challenge unavailable"
// (no store key yet), derive_pairing_key's texts.
Result<std::string> pairing_challenge(const JoinIntent& intent);

// A pairing reply as it came: kStoreReplyTooLarge becomes "Invalid pairing
// response size", any other transport failure or a body that is not JSON
// "setup_connection_failed". The status is the caller's to judge.
struct PairingReply {
  long status = 0;
  json body;
};
Result<PairingReply> read_pairing_response(const Result<StoreHttpReply>& transfer);

// The store's identity from GET /v1/pairing/info: "Invalid store identity",
// "Invalid store certificate".
struct PairingInfo {
  std::string store_id;
  std::string certificate;
};
Result<PairingInfo> read_pairing_info(const json& body);

// The connection sealed in a "complete" result, opened and checked against
// the intent: "Invalid pairing state", "Missing pairing challenge",
// derive_pairing_key's texts, "Invalid paired identity", decrypt_with_secret's
// texts, "setup_pairing_mismatch" (another device, store or certificate).
// The endpoint is the one this register used.
Result<RegisterConnection> open_paired_identity(const JoinIntent& intent, const json& result);

// store_setup_join: {"state":"waiting","code":..., "name":...}.
Result<nlohmann::ordered_json> store_setup_join(const std::filesystem::path& dir, const std::string& endpoint,
                                                const std::string& name, const std::string& secret);
// store_setup_join_status: {"state": the store's value, "code": ...}.
Result<nlohmann::ordered_json> store_setup_join_status(const std::filesystem::path& dir, const std::string& secret);
// store_setup_cancel_join: removes store-join.enc ("Register is already
// paired" once store-register.enc exists). The store is not told.
Result<> store_setup_cancel_join(const std::filesystem::path& dir);

// The pendingJoin member of the setup status: null without store-join.enc
// or once store-register.enc exists; else {endpoint, name, code} with code
// null until the store answered. Load and derivation failures are returned.
Result<nlohmann::ordered_json> pending_join_view(const std::filesystem::path& dir, const std::string& secret);

}  // namespace vpos
