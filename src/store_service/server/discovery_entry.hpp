// The one way the server run reaches store discovery on the LAN (the mDNS
// advertisement of the store). Until the advertiser is built, starting it
// finds nothing to start and the store serves registers that know its
// address.
#pragma once

#include <memory>
#include <string>

#include "common/async.hpp"
#include "db_crypto/pool.hpp"

namespace vpos {

struct StoreDiscovery;

// Nothing when no mDNS responder can be started.
std::shared_ptr<StoreDiscovery> start_store_discovery(asio::io_context& ioc, std::shared_ptr<ConnectionPool> pool,
                                                      const std::string& store_id, uint16_t port);
// Tells the responder to shut down; does not wait for it.
void stop_store_discovery(const std::shared_ptr<StoreDiscovery>& discovery);

}  // namespace vpos
