// The store API's route index: every method and path the store answers,
// with its handler, as one table the router serves. Bodies are read
// strictly (api_bodies.hpp) before the handler, and so before any guard.
//
//   route                        guard                      write lock
//   GET  /health                 none                       -
//   POST /v1/login               register (login lock)      -
//   POST /v1/logout              register                   -
//   GET  /v1/identity            cashier                    -
//   POST /v1/startup             register, again inside     yes
//   GET  /v1/permissions         register                   -
//   GET  /v1/settings            register                   -
//   GET  /v1/catalog             register                   -
//   GET  /v1/onboarding          register                   -
//   POST /v1/onboarding          register, again inside     yes
//   POST /v1/commands            cashier                    around the run
//   POST /v1/confirm             cashier, re-checked        yes
//   GET  /v1/registers           administrator              -
//   POST /v1/registers           cashier, admin inside      yes
//   GET  /v1/pairing/info        none                       -
//   POST /v1/pairing/open        administrator              -
//   GET  /v1/pairing/requests    administrator              -
//   POST /v1/pairing/request     none                       -
//   POST /v1/pairing/result      none                       -
//   POST /v1/pairing/approve     administrator              through enrolment
//   POST /v1/pairing/deny        administrator              -
//   POST /v1/pin-recovery/forgot main register              -
//   POST /v1/pin-recovery/verify main register              -
//   POST /v1/pin-recovery/reset  main register              yes
#pragma once

#include <memory>
#include <vector>

#include "store_service/http/router.hpp"
#include "store_service/server/state.hpp"

namespace vpos {

std::vector<Route> store_routes(std::shared_ptr<StoreServerState> state);

}  // namespace vpos
