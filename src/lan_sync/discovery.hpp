// LAN discovery: every register advertises "_vorthane-sync._tcp.local." on the
// LAN sync port with its terminal id, display name, role and whether it takes
// pairing requests now, and browses for the others. What it hears is kept in
// LanSyncRuntime's discovered list (memory only); a paired register heard at
// a new address gets its stored endpoint updated and a round requested.
//
// Adverts are unauthenticated: the list holds at most 256 entries, and an
// entry only ever names where to connect; pairing and sync authenticate on
// their own.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/stmt_cache.hpp"
#include "lan_sync/lan_app.hpp"
#include "lan_sync/mdns.hpp"

namespace vpos {

class KeptDatabase;

inline constexpr const char* kLanServiceType = "_vorthane-sync._tcp.local.";
inline constexpr size_t kMaxDiscoveredRegisters = 256;

// The longest prefix of whole UTF-8 characters within budget bytes.
std::string truncate_utf8(std::string_view text, size_t budget);
// The last eight ASCII letters or digits of the terminal id (all of them when
// fewer), else "register". The end of a UUID v7 is random; its start is the
// creation time, the same for registers set up within the same minute, whose
// advertised host names would then be one name that each responder answers
// for in turn, tying a register's advert to another register's address.
std::string lan_short_id(std::string_view terminal_id);
// A failed read of the settings either reads is a failure, never "not
// pairable" or a name without its parts.
Result<bool> lan_pairable_now(sqlite3* db);
Result<std::string> lan_display_name(sqlite3* db);

// The service this register advertises now, or the failure text. Given a
// StatementCache, its six settings reads go through the kept statement.
Result<MdnsService> lan_service_description(sqlite3* db);
Result<MdnsService> lan_service_description(StatementCache& db);
// Registers the current description with the daemon in the runtime's slot;
// logs its problems and never fails. Reads pos.db under DbLock's read side,
// so a caller must not hold DbLock: one that does passes the connection it
// holds it for. kept: the caller's kept connection, used instead of opening
// one of its own.
void advertise_lan_register(const LanApp& app, KeptDatabase* kept = nullptr);
void advertise_lan_register(const LanApp& app, sqlite3* db);

// The register a resolution announces (TXT keys matched without regard to
// case), or nullopt when the event names none: not resolved, no IPv4
// address, no terminal id.
std::optional<LanDiscoveredPeer> lan_peer_from_event(const MdnsEvent& event);

// One browse event: resolved entries are listed (and move a paired
// register's endpoint), removals drop the entry resolved under that name.
void handle_lan_discovery_event(const LanApp& app, const MdnsEvent& event);
// Creates the daemon, browses and advertises; logs and gives up when the
// daemon or the browse cannot start.
void start_lan_discovery(const LanApp& app, const MdnsOptions& options = {});

// Native command get_discovered_peers: the pairable registers heard, without
// this one, in terminal-id order.
Result<json> get_discovered_peers(const LanApp& app, const std::optional<std::string>& session_token);

}  // namespace vpos
