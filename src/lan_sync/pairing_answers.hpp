// The host's answers to the pairing requests. The snapshot of the shop a
// newly paired register imports is offered here and sent in pages
// (snapshot_host.hpp).
//
// Register codes: the host's own code H (terminal_code, 1 when missing or
// below 1) and every code it assigns sit in one sequence; a new register gets
// max(H, highest assigned) + 1, within 1 .. 9,007,198. Code assignment (here
// and in approve_pairing) runs under one process-wide mutex from reading the
// highest code to the commit, so two registers never share a code.
//
// A snapshot holds every own event up to its cutoff_seq, so a pairing sets
// both the peer's last_sent_seq and its last_acked_seq to at least the
// cutoff: the first rounds start where the snapshot ended, on both sides.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/stmt_cache.hpp"
#include "lan_sync/frame_io.hpp"
#include "lan_sync/lan_app.hpp"
#include "lan_sync/wire.hpp"

namespace vpos {

inline constexpr int64_t kMaxRegisterCode = 9007198;

std::mutex& lan_code_assignment_mutex();
// H: terminal_code as a signed 64-bit integer; 1 when missing, not a number
// or below 1; a failed read is a failure.
Result<int64_t> host_terminal_code(sqlite3* db);
// max(H, M) + 1, stopping at INT64_MAX.
int64_t next_register_code(int64_t host, int64_t highest);

// "a.b.c.d:43197" or "[v6]:43197" from the connection's remote end; "" when unknown.
std::string pairing_endpoint(const std::optional<tcp::endpoint>& peer);

// A refusal is returned as a rejected handshake; a failure as an error.
Result<PairingHandshake> answer_lan_hello(const PairingHandshake& hello, const LanApp& app, StatementCache& db,
                                          const std::optional<tcp::endpoint>& peer);
// pair and an approved pair_status are answered with pair_snapshot: the
// snapshot stays open on the host (snapshot_host.hpp) for the register to
// fetch in pages.
Result<WireMessage> answer_lan_pair(const WireMessage& pair, std::string_view invite_id, std::string_view secret,
                                    const LanApp& app, StatementCache& db, const std::optional<tcp::endpoint>& peer);
Result<WireMessage> answer_lan_pair_status(const WireMessage& status, std::string_view request_id, const LanApp& app,
                                           StatementCache& db);
Result<WireMessage> answer_lan_pair_complete(const WireMessage& complete, std::string_view request_id,
                                             StatementCache& db);

}  // namespace vpos
