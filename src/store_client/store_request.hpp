// store_request: every store call of the desktop application passes here.
//
// Checks and steps, in order: a connection must be loaded ("Register is not
// connected to a store service"); its endpoint must give a port ("Invalid
// store endpoint"); a client must exist ("Store transport unavailable").
// The request goes to https://<store host>:<port><path> with
// "authorization: Bearer <credential>", "x-vorthane-session: <token>" only
// when a token is given, and the body as JSON when one is given.
//
// The reply body is parsed as JSON whatever the status, so a reply that is
// not JSON (an empty 404 included) is kStoreReplyLost. 2xx: the value.
// Otherwise "store_http_<status>: " + the reply's `error` text, or "Store
// request failed" when it has none. Nothing is retried here.
//
// require_cashier_session: the signed-in cashier's store session token, or
// "Cashier authentication required".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "store_client/register_client.hpp"

namespace vpos {

Result<json> store_request(RegisterClient& client, const std::string& method, const std::string& path,
                           const std::optional<std::string>& session_token, const std::optional<json>& body);

Result<std::string> require_cashier_session(const RegisterClient& client);

}  // namespace vpos
