// The store's advertisement on the LAN: one DNS-SD instance of
// "_vorthane-store._tcp.local." at the HTTPS port, published through the
// mDNS layer LAN sync uses (the system's avahi-daemon when it answers, else
// an embedded responder in this process).
//
// Instance "V-" + the store tag (the first 12 lower-case hex digits of the
// SHA-256 of the store id), host "vorthane-store-" + the tag in .local.,
// TXT in the order store_id, name (the store_name setting, its first 60
// characters, "Vorthane" when there is none), pc (COMPUTERNAME when set,
// else HOSTNAME, else "Vorthane PC"; its first 50 characters), protocol "1".
// It is rebuilt every refresh period (30 s, the first at once) and
// registered again when it changed, so a renamed store is published without
// a restart; a failed
// read or registration waits for the next refresh. The refresh ends once
// the database pool is closed or stop_store_discovery is called.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/async.hpp"
#include "db_crypto/pool.hpp"
#include "lan_sync/mdns.hpp"

namespace vpos {

inline constexpr const char* kStoreServiceType = "_vorthane-store._tcp.local.";

struct StoreDiscovery;

// The advertisement of this moment; store_name is the setting's value
// (none: no row, NULL or unreadable).
MdnsService store_service_description(const std::string& store_id, const std::optional<std::string>& store_name,
                                      uint16_t port);
std::string store_tag(const std::string& store_id);

// Nothing when no mDNS responder can be started.
std::shared_ptr<StoreDiscovery> start_store_discovery(
    std::shared_ptr<ConnectionPool> pool, const std::string& store_id, uint16_t port,
    std::chrono::steady_clock::duration refresh = std::chrono::seconds(30));
// Ends the refresh and shuts the responder down (an embedded one keeps
// answering until the process exits).
void stop_store_discovery(const std::shared_ptr<StoreDiscovery>& discovery);

}  // namespace vpos
