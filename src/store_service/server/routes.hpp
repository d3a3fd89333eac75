// The store API's route index: every method and path the store answers,
// with its handler, as one table the router serves.
#pragma once

#include <memory>
#include <vector>

#include "store_service/http/router.hpp"
#include "store_service/server/state.hpp"

namespace vpos {

std::vector<Route> store_routes(std::shared_ptr<StoreServerState> state);

}  // namespace vpos
