/*
 * Finds a request's route in one pass over the table, gathering the path's methods for a 405 on
 * the way.
 */
#include "store_service/http/router.hpp"

namespace vpos {

asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
  const Route* match = nullptr;
  std::string allow;
  bool known_path = false;
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    known_path = true;
    // With duplicate routes the last one wins.
    if (r.method == request.method || (request.method == "HEAD" && r.method == "GET")) match = &r;
    if (!allow.empty()) allow += ',';
    // GET and POST routes on one path give "GET,HEAD,POST".
    allow += r.method;
    if (r.method == "GET") allow += ",HEAD";
  }
  if (!known_path) co_return HttpResponse::empty(404);
  if (!match) {
    HttpResponse r = HttpResponse::empty(405);
    r.headers.emplace_back("allow", allow);
    co_return r;
  }
  if (request.body_too_large) co_return HttpResponse::text(413, "Request body is larger than 1 MiB");
  HttpResponse response;
  try {
    // The handler borrows this coroutine's own request, valid until it finishes.
    response = co_await match->handler(request);
  } catch (...) {
    response = HttpResponse::empty(500);
  }
  co_return response;
}

}  // namespace vpos
