/*
 * Sends one authenticated JSON call to the store and turns the answer into a value or an error
 * text. The local checks come before perform, so a register without a connection sends nothing;
 * require_cashier_session supplies the token that callers pass on.
 */
#include "store_client/store_request.hpp"

#include "store_service/protocol/socket_address.hpp"

namespace vpos {

Result<json> store_request(RegisterClient& client, const std::string& method, const std::string& path,
                           const std::optional<std::string>& session_token, const std::optional<json>& body) {
  if (!client.connection) return fail("Register is not connected to a store service");
  if (!parse_socket_address(client.connection->endpoint)) return fail("Invalid store endpoint");
  if (!client.client) return fail("Store transport unavailable");

  std::vector<std::string> headers{"authorization: Bearer " + client.connection->credential};
  if (session_token) headers.push_back("x-vorthane-session: " + *session_token);
  std::optional<std::string> text;
  // Only nullopt means no body: a JSON null is sent as the text "null".
  if (body) text = body->dump();
  VPOS_TRY_ASSIGN(auto reply, client.client->perform(method, path, headers, text));

  // With exceptions switched off, bad JSON comes back as a discarded value.
  json value = json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) return fail(kStoreReplyLost);
  if (reply.status >= 200 && reply.status <= 299) return value;
  std::string reason = "Store request failed";
  if (value.is_object())
    if (auto e = value.find("error"); e != value.end() && e->is_string()) reason = e->get<std::string>();
  // Status 409 with {"error":"busy"} gives "store_http_409: busy".
  return fail("store_http_" + std::to_string(reply.status) + ": " + reason);
}

Result<std::string> require_cashier_session(const RegisterClient& client) {
  auto token = client.cashier_snapshot().session_token;
  if (!token) return fail("Cashier authentication required");
  return *token;
}

}  // namespace vpos
