// LAN sync rounds: every 15 seconds, or at once when woken, this register
// visits each paired register in created_at order, sends its own events not
// yet acknowledged, applies what comes back and moves the peer's cursors.
//
// Per peer: a read phase under DbLock shared, the exchange with no lock held,
// and a write phase under DbLock exclusive that first checks that neither the
// pairing nor the sent events changed meanwhile. lan_sync_round_lock keeps
// rounds from overlapping and is always taken before DbLock. A failed peer
// keeps its error in last_error and the round goes on.
//
// A restored register (restore_lan.hpp) joins its peers' snapshots to its
// database before it exchanges events with them: a client whose host row
// has no snapshot_received takes its host's, and a restored host takes each
// of its registers' (asking again those that gave theirs before another's
// first) and then removes the setting kLanRejoinSetting. A join holds DbLock
// exclusive over the snapshot's pages to the commit.
//
// A host records, in every batch it applies, the movements that make its
// packages' movements add up to their counts again (PackageTally).
//
// A register with no peer at all prunes, in the round, the own events a later
// pairing cannot use. After every round the loop also ends the snapshots this
// register, as a host, has sent no page of for 150 s (snapshot_host.hpp).
#pragma once

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/canonical_json.hpp"
#include "lan_sync/lan_app.hpp"

namespace vpos {

class KeptDatabase;

std::mutex& lan_sync_round_lock();

// How the loop runs a round: through its kept connection, and woken by a
// change rather than by the clock. A woken round with no paired register
// ends at once, having looked for one under the file fence, not DbLock (it
// never queues before a sale); the timed rounds and the command's prune the
// unpaired log.
struct LanRound {
  KeptDatabase* kept = nullptr;
  bool woken = false;
};
Result<> run_lan_sync_round(const LanApp& app, const LanRound& how = {});
// One peer's whole exchange; its failure text is what the round records.
// kept: the loop's connection, used for each phase under DbLock (none: each
// phase opens its own).
Result<> sync_with_peer(const LanApp& app, const std::string& peer_terminal_id, KeptDatabase* kept = nullptr);

// LanSyncStatus: {terminal_id, port, peers: [{terminal_id, endpoint, last_sync_at, last_error}]}.
Result<nlohmann::ordered_json> list_lan_peer_status(sqlite3* db);

// The background loop (never returns); on_round, when given, runs after
// every round (tests wait on it).
void lan_sync_loop(LanApp app, std::function<void()> on_round = {}, std::stop_token stop = {});
void start_lan_sync_loop(const LanApp& app);

// Native commands.
Result<nlohmann::ordered_json> sync_lan_now(const LanApp& app, const std::optional<std::string>& session_token);
Result<nlohmann::ordered_json> get_lan_status(const LanApp& app, const std::optional<std::string>& session_token);

}  // namespace vpos
