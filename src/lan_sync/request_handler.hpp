// The answering side of a LAN conversation: what one request frame gets as
// its reply. The same handler runs on every register; the host-only checks
// run when lan_sync_role is "host".
//
//   hello (plain)                -> challenge or rejected (plain)
//   pair, pair_status, pair_complete (sealed) -> the pairing answers
//   snapshot_page (sealed)       -> snapshot_rows or snapshot_expired
//   sync (sealed)                -> sync_result
//
// A sealed frame's secret is found by its invite id among unused
// invitations, paired registers and incoming approval requests, in that
// order. Every failure means no reply: the connection task logs it and
// closes the connection.
#pragma once

#include <optional>
#include <string>

#include "common/stmt_cache.hpp"
#include "lan_sync/frame_io.hpp"
#include "lan_sync/lan_app.hpp"
#include "lan_sync/wire.hpp"

namespace vpos {

struct LanReply {
  std::string body;
  bool wake = false;    // a host received events: the loop should pass them on now
  bool paired = false;  // answered a paired register's sync, or made the pairing
};

// request is the body already read as JSON (to look at its kind), text the
// body itself (records are read strictly from it).
Result<LanReply> handle_lan_request(const json& request, std::string_view text, const LanApp& app, StatementCache& db,
                                    const std::optional<tcp::endpoint>& peer);

// At most 100 own-origin events after `after`, ascending seq (the outgoing
// batch of both sides of a sync).
Result<std::vector<LanEvent>> read_local_lan_events(StatementCache& db, std::string_view origin, int64_t after);

// The sync part; the frame's invite id names the pairing.
Result<WireMessage> serve_lan_sync(StatementCache& db, std::string_view invite_id, const WireMessage& sync);

}  // namespace vpos
