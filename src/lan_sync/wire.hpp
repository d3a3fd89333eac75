// The LAN sync wire: what registers say to each other over one TCP
// conversation (one request frame, at most one reply frame).
//
// Records (EncryptedFrame, WireMessage, LanEvent, PairingHandshake) are
// written compactly with `kind` first and their members in a fixed order;
// free values (`tables`, its rows, `payload`) are written canonically (object
// keys in ascending byte order at every depth).
//
// Readers are strict: every listed member is required and given once, a
// `kind` must be one of the listed texts, integers are whole JSON numbers that
// fit a signed 64-bit integer, strings are strings (never null), only
// whitespace may follow the object, and members a record does not define are
// ignored. Inside free values a repeated member keeps its last value. Nesting
// deeper than 128 levels is refused so that no input can exhaust the stack of
// a later writer.
//
// Sealing: key = SHA-256(secret bytes), AES-256-GCM, a fresh 12-byte nonce per
// frame, no associated data (`invite_id` travels in the clear).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

inline constexpr uint16_t kLanSyncPort = 43197;
inline constexpr size_t kMaxLanFrame = size_t(1) << 25;  // 33,554,432 bytes

struct LanEvent {  // NOLINT(bugprone-exception-escape): json's members are noexcept
  int64_t seq = 0;
  std::string event_id;
  std::string origin_terminal_id;
  std::string entity;
  std::string record_id;
  std::string op;
  json payload;
  std::string created_at;
};

enum class WireKind {
  Pair,
  PairAccepted,
  PairStatus,
  PairWaiting,
  PairDenied,
  PairComplete,
  PairCompleteAck,
  Sync,
  SyncResult,
  // The snapshot in pages (the host answers pair and an approved pair_status
  // with pair_snapshot; the joining register then asks for it page by page).
  PairSnapshot,
  SnapshotPage,
  SnapshotRows,
  SnapshotExpired,
};
const char* wire_kind_name(WireKind kind);

// One message; which members are meaningful depends on kind:
//   pair, pair_status, pair_waiting, pair_denied, pair_complete,
//   pair_complete_ack: terminal_id
//   pair_accepted: terminal_id, terminal_code, host_terminal_code, cutoff_seq, tables
//   sync: terminal_id, last_received_seq, events
//   sync_result: terminal_id, acknowledged_through, events
//   pair_snapshot: terminal_id, terminal_code, host_terminal_code, cutoff_seq,
//     snapshot_id, row_count (rows of the snapshot in all, for progress)
//   snapshot_page: terminal_id, snapshot_id, table, after (a rowid; 0 first)
//   snapshot_rows: terminal_id, snapshot_id, table, rows, last (the rowid
//     to ask after next), complete (no rows of the table after last)
//   snapshot_expired: terminal_id, snapshot_id (the host no longer holds it)
struct WireMessage {
  WireKind kind = WireKind::Pair;
  std::string terminal_id;
  int64_t terminal_code = 0;
  int64_t host_terminal_code = 0;
  int64_t cutoff_seq = 0;
  json tables = json::object();
  int64_t last_received_seq = 0;
  int64_t acknowledged_through = 0;
  std::vector<LanEvent> events;
  std::string snapshot_id;
  int64_t row_count = 0;
  std::string table;
  int64_t after = 0;
  json rows = json::array();
  int64_t last = 0;
  bool complete = false;
};

struct EncryptedFrame {
  std::string invite_id;
  std::string nonce;       // Base64 of 12 bytes
  std::string ciphertext;  // Base64 of ciphertext || tag
};

enum class HandshakeKind { Hello, Challenge, Rejected };
struct PairingHandshake {
  HandshakeKind kind = HandshakeKind::Hello;
  // hello, challenge
  std::string request_id;
  std::string terminal_id;
  std::string display_name;
  std::string public_key;
  // rejected
  std::string message;
};

// Writers. A text that is not valid UTF-8 cannot be written; the failure is
// the writer's description.
Result<std::string> write_wire_message(const WireMessage& m);
std::string write_lan_event(const LanEvent& e);  // throws json::type_error on invalid UTF-8
Result<std::string> write_encrypted_frame(const EncryptedFrame& f);
// "Encode LAN pairing response: " + cause on failure.
Result<std::string> write_pairing_handshake(const PairingHandshake& h);

// Readers; the failure text is the reader's description (callers add their
// own label).
Result<WireMessage> read_wire_message(std::string_view text);
Result<EncryptedFrame> read_encrypted_frame(std::string_view text);
Result<PairingHandshake> read_pairing_handshake(std::string_view text);
// One JSON value read under the same rules as the records' free values
// (depth limit, repeated members keep the last value), for the listener's
// first look at a request.
Result<json> read_lan_json(std::string_view text);

// Seals m under invite_id and the pair's secret bytes: the payload of one
// frame. Failures: "Encode sync message: " + cause, "Encrypt sync message",
// "Encode encrypted frame: " + cause.
Result<std::string> encode_encrypted_frame(std::string_view invite_id, const std::vector<uint8_t>& secret,
                                           const WireMessage& m);
// Opens a parsed frame with the secret bytes; does not look at invite_id.
// Failures, first wins: "Malformed sync nonce", "Malformed encrypted sync
// frame", "Malformed sync nonce length", "LAN peer authentication failed",
// "Decode sync message: " + cause.
Result<WireMessage> decode_encrypted_frame(const EncryptedFrame& f, const std::vector<uint8_t>& secret);

}  // namespace vpos
