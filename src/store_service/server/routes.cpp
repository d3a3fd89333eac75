/*
 * Binds each method and path to a handler and hides the handlers' differing signatures behind the
 * router's single RouteHandler type. A request goes from the stored closure to a serving
 * coroutine, which decodes the body if the route takes one, awaits the handler and turns its
 * outcome into a response. The closures all share one server state.
 */
#include "store_service/server/routes.hpp"

#include "store_service/server/handlers.hpp"

namespace vpos {
namespace {

using State = std::shared_ptr<StoreServerState>;
using Plain = Handled (*)(StoreServerState&, const HttpRequest&);
template <class Body>
using WithBody = Handled (*)(StoreServerState&, const HttpRequest&, Body);
template <class Body>
using Decoder = Result<Body> (*)(const json&);

// The state is taken by value so that the coroutine keeps it alive while suspended. The request is
// only a reference, and the caller must keep it until the response is there.
asio::awaitable<HttpResponse> serve_plain(State s, Plain handler, const HttpRequest& r) {
  co_return into_api_response(co_await handler(*s, r));
}

template <class Body>
asio::awaitable<HttpResponse> serve_body(State s, WithBody<Body> handler, Decoder<Body> decode, const HttpRequest& r) {
  auto body = read_api_body(r, decode);
  // The error is already a finished response, so a body that cannot be read is answered without
  // running the handler.
  if (!body) co_return std::move(body.error());
  co_return into_api_response(co_await handler(*s, r, std::move(*body)));
}

// The lambda must stay an ordinary function that returns the coroutine. Were it a coroutine
// itself, its captures would live in the closure and not in the coroutine frame.
RouteHandler plain(State s, Plain handler) {
  return [s, handler](const HttpRequest& r) { return serve_plain(s, handler, r); };
}

// Body is deduced from the handler and from the decoder, so pairing a handler with a decoder for
// another body type does not compile.
template <class Body>
RouteHandler with_body(State s, WithBody<Body> handler, Decoder<Body> decode) {
  return [s, handler, decode](const HttpRequest& r) { return serve_body(s, handler, decode, r); };
}

}  // namespace

// A new route needs plain or with_body according to its handler's signature; the guard is the
// handler's own work, as nothing here checks the caller.
std::vector<Route> store_routes(State s) {
  return {
      {"GET", "/health", plain(s, handle_health)},
      {"POST", "/v1/login", with_body(s, handle_login, decode_login_body)},
      {"POST", "/v1/logout", plain(s, handle_logout)},
      {"GET", "/v1/identity", plain(s, handle_identity)},
      {"POST", "/v1/startup", plain(s, handle_startup)},
      {"GET", "/v1/permissions", plain(s, handle_permissions)},
      {"GET", "/v1/settings", plain(s, handle_settings)},
      {"GET", "/v1/catalog", plain(s, handle_catalog)},
      {"GET", "/v1/onboarding", plain(s, handle_onboarding_status)},
      {"POST", "/v1/onboarding", with_body(s, handle_onboard, decode_onboard_body)},
      {"POST", "/v1/commands", with_body(s, handle_command, decode_command_body)},
      {"POST", "/v1/confirm", with_body(s, handle_confirm, decode_confirmation_body)},
      {"GET", "/v1/registers", plain(s, handle_list_registers)},
      {"POST", "/v1/registers", with_body(s, handle_enroll, decode_enroll_body)},
      {"GET", "/v1/pairing/info", plain(s, handle_pairing_info)},
      {"POST", "/v1/pairing/open", plain(s, handle_pairing_open)},
      {"GET", "/v1/pairing/requests", plain(s, handle_pairing_requests)},
      {"POST", "/v1/pairing/request", with_body(s, handle_pairing_hello, decode_hello_body)},
      {"POST", "/v1/pairing/result", with_body(s, handle_pairing_result, decode_pair_decision_body)},
      {"POST", "/v1/pairing/approve", with_body(s, handle_pairing_approve, decode_pair_decision_body)},
      {"POST", "/v1/pairing/deny", with_body(s, handle_pairing_deny, decode_pair_decision_body)},
      {"POST", "/v1/pin-recovery/forgot", with_body(s, handle_recovery_forgot, decode_recovery_email_body)},
      {"POST", "/v1/pin-recovery/verify", with_body(s, handle_recovery_verify, decode_recovery_code_body)},
      {"POST", "/v1/pin-recovery/reset", with_body(s, handle_recovery_reset, decode_recovery_pin_body)},
  };
}

}  // namespace vpos
