#include "store_service/server/routes.hpp"

#include "store_service/server/api.hpp"

namespace vpos {
namespace {

// GET /health: no guard. The store id, once the database answers.
asio::awaitable<HttpResponse> health(std::shared_ptr<StoreServerState> state) {
  bool ok = co_await run_blocking(*state->blocking, [&] {
    auto conn = state->pool->acquire();
    return conn && sqlite_exec(conn->get(), "SELECT 1").has_value();
  });
  if (!ok) co_return into_api_response(std::unexpected(store_unavailable()));
  co_return into_api_response(json{{"protocolVersion", 1}, {"ready", true}, {"storeId", state->store_id}});
}

}  // namespace

std::vector<Route> store_routes(std::shared_ptr<StoreServerState> state) {
  return {
      {"GET", "/health", [state](const HttpRequest&) { return health(state); }},
  };
}

}  // namespace vpos
