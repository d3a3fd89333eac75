// One table of routes behind both protocols.
//
// A route is a method, an exact path and a handler. For a request the router
// answers, in this order: 404 with an empty body for a path no route has;
// 405 with an "allow" header listing the path's methods for another method
// (a GET route also answers HEAD: the front ends then send its headers and
// content-length without the body); 413 for a body over the limit (the
// front ends cut it off and set body_too_large); otherwise the handler's
// reply. A handler that throws gets 500.
//
// Handlers run as coroutines on the server's runtime, possibly several at
// once; they must not block (blocking work goes to run_blocking).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "store_service/http/message.hpp"

namespace vpos {

using RouteHandler = std::function<asio::awaitable<HttpResponse>(const HttpRequest&)>;

struct Route {
  std::string method;
  std::string path;
  RouteHandler handler;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}
  asio::awaitable<HttpResponse> handle(HttpRequest request) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace vpos
