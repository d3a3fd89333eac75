// The handlers of the store API, one group per file:
//   session_routes.cpp   login, logout, identity, health
//   read_routes.cpp      permissions, settings, catalog, start-up, onboarding
//   command_routes.cpp   commands and their confirmation
//   register_routes.cpp  the register list and enrolment
//   pairing_routes.cpp   the pairing window, greetings and decisions
//   recovery_routes.cpp  administrator PIN recovery
// Each takes the state, the request (for its headers) and its body record
// already read; routes.cpp binds them to methods and paths.
#pragma once

#include <string>

#include "store_service/protocol/register_connection.hpp"
#include "store_service/server/api_bodies.hpp"
#include "store_service/server/guards.hpp"

namespace vpos {

using Handled = asio::awaitable<ApiResult>;

Handled handle_health(StoreServerState& s, const HttpRequest& r);
Handled handle_login(StoreServerState& s, const HttpRequest& r, LoginBody body);
Handled handle_logout(StoreServerState& s, const HttpRequest& r);
Handled handle_identity(StoreServerState& s, const HttpRequest& r);

Handled handle_permissions(StoreServerState& s, const HttpRequest& r);
Handled handle_settings(StoreServerState& s, const HttpRequest& r);
Handled handle_catalog(StoreServerState& s, const HttpRequest& r);
Handled handle_startup(StoreServerState& s, const HttpRequest& r);
Handled handle_onboarding_status(StoreServerState& s, const HttpRequest& r);
Handled handle_onboard(StoreServerState& s, const HttpRequest& r, OnboardBody body);

Handled handle_command(StoreServerState& s, const HttpRequest& r, CommandRequest body);
Handled handle_confirm(StoreServerState& s, const HttpRequest& r, ConfirmationBody body);

Handled handle_list_registers(StoreServerState& s, const HttpRequest& r);
Handled handle_enroll(StoreServerState& s, const HttpRequest& r, EnrollBody body);
// Enrolment as POST /v1/registers and pairing approval run it: the caller's
// session, the body checks, the write lock, the administrator check, the
// new row, the session re-check, the commit.
asio::awaitable<ApiOutcome<RegisterConnection>> enroll_register(StoreServerState& s, const HttpRequest& r,
                                                                const EnrollBody& body);

Handled handle_pairing_info(StoreServerState& s, const HttpRequest& r);
Handled handle_pairing_open(StoreServerState& s, const HttpRequest& r);
Handled handle_pairing_requests(StoreServerState& s, const HttpRequest& r);
Handled handle_pairing_hello(StoreServerState& s, const HttpRequest& r, PairingHello body);
Handled handle_pairing_approve(StoreServerState& s, const HttpRequest& r, PairDecisionBody body);
Handled handle_pairing_deny(StoreServerState& s, const HttpRequest& r, PairDecisionBody body);
Handled handle_pairing_result(StoreServerState& s, const HttpRequest& r, PairDecisionBody body);

Handled handle_recovery_forgot(StoreServerState& s, const HttpRequest& r, RecoveryEmailBody body);
Handled handle_recovery_verify(StoreServerState& s, const HttpRequest& r, RecoveryCodeBody body);
Handled handle_recovery_reset(StoreServerState& s, const HttpRequest& r, RecoveryPinBody body);

// The certificate text the store presents, read now.
ApiOutcome<std::string> read_store_certificate(const StoreServerState& s);

}  // namespace vpos
