#include "store_service/server/discovery_entry.hpp"

namespace vpos {

struct StoreDiscovery {};

std::shared_ptr<StoreDiscovery> start_store_discovery(asio::io_context&, std::shared_ptr<ConnectionPool>,
                                                      const std::string&, uint16_t) {
  return nullptr;
}

void stop_store_discovery(const std::shared_ptr<StoreDiscovery>&) {}

}  // namespace vpos
