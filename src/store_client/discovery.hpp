// Finding store servers on the LAN for a PC that is to join one.
//
// browse_store_services browses multicast DNS for "_vorthane-store._tcp"
// for two seconds and lists what resolved, each with the endpoint the join
// needs. It talks to the system's avahi-daemon when one answers, otherwise
// to an embedded responder of its own that publishes nothing (no host name,
// address or workstation records): on a main PC the store's advertisement
// shares the host, and a second set of host records would collide with it.
//
// The step from one resolved service to a DiscoveredStore is a pure
// function (store_from_resolved), so what qualifies can be checked without a
// network. Each browse makes and ends its own responder; calls may overlap.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "lan_sync/mdns.hpp"

namespace vpos {

inline constexpr const char* kStoreServiceType = "_vorthane-store._tcp.local.";

struct DiscoveredStore {
  std::string store_id;  // TXT store_id, or empty
  std::string name;      // TXT name, or "Vorthane"
  std::string pc;        // TXT pc, or the host name without trailing dots
  std::string endpoint;  // first IPv4 address and the port, normalised
  bool operator==(const DiscoveredStore&) const = default;
};

// A resolved service as a store to list, or nothing when it does not
// qualify: TXT protocol must be exactly "1", it needs an IPv4 address, and
// that address with the port must pass parse_store_endpoint. TXT keys are
// matched without regard to case (the first entry of a key counts); a key
// without a value, or with a value that is not UTF-8, reads as empty text.
std::optional<DiscoveredStore> store_from_resolved(const MdnsEvent& resolved);

nlohmann::ordered_json discovered_stores_json(const std::vector<DiscoveredStore>& stores);

struct BrowseOptions {
  std::chrono::milliseconds duration{2000};
  std::chrono::milliseconds step{150};  // the longest single wait for an event
  bool embedded = false;                // skip the system daemon
};

// Blocks for the browse's duration. "setup_discovery_failed" when the
// responder or the browse cannot start; otherwise the stores ordered by
// their full instance names, the last resolution of an instance winning.
Result<std::vector<DiscoveredStore>> browse_store_services(const BrowseOptions& options = {});

}  // namespace vpos
