// The store's in-memory pairing state: the pairing window and the greetings
// of registers that ask to join, each with the key both sides derived.
// Nothing of it is written to disk; a restart forgets every window and
// request. Kept behind StoreServerState::pairing_lock.
//
// A request is waiting while it holds neither a sealed connection nor the
// denied flag, approved once the sealed connection is set, denied once the
// flag is set; never both. It lives 300 seconds from the greeting that made
// it (a repeated greeting does not extend it); at most 8 live at once and at
// most 32 new greetings are accepted per opening of the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lan_sync/pairing_key.hpp"
#include "store_service/sessions/session_table.hpp"

namespace vpos {

inline constexpr std::chrono::seconds kPairingWindow{300};
inline constexpr std::chrono::seconds kPairingRequestLifetime{300};
inline constexpr size_t kMaxPendingPairings = 8;
inline constexpr uint32_t kMaxGreetingsPerWindow = 32;

// The greeting of a register that asks to pair (POST /v1/pairing/request).
struct PairingHello {
  std::string request_id;
  std::string device_id;
  std::string name;
  std::string public_key;  // hexadecimal X25519 public key, as sent
};

struct PendingPairing {
  PairingHello hello;
  std::string store_public_key;  // 64 lower-case hex characters
  std::optional<std::string> sealed_connection;
  SessionClock::time_point expires_at;
  Bytes32 pairing_key{};
  bool denied = false;
  ~PendingPairing();
};

struct PairingState {
  std::map<std::string, PendingPairing> pending;  // by request id
  uint32_t accepted = 0;
  std::optional<SessionClock::time_point> open_until;
};

// Removes every entry whose expiry is not after now.
void purge_pairings(PairingState& state, SessionClock::time_point now);

}  // namespace vpos
