// The register's native commands that talk to its store outside the
// business command path: the start-up handshake, cashier login and logout,
// the calls that need no cashier, the main PC's pairing administration and
// the enrolment of a further register. All requests go through
// store_request; none retries or journals anything.
//
// Login and logout change the cashier record only under its mutex, and
// every one of them advances its generation first: a login stores its
// session only when no other login or logout began meanwhile ("Cashier
// authentication changed" otherwise), and a logout clears the local session
// even when the store cannot be reached.
#pragma once

#include <filesystem>
#include <string>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "store_client/register_client.hpp"

namespace vpos {

// GET /health (its storeId must be this register's store and its
// protocolVersion the integer 1: "Store identity or protocol does not match
// this register" otherwise, and nothing more is sent), POST /v1/startup,
// GET /v1/permissions, GET /v1/onboarding. Reply {permissions, onboarding}.
Result<json> store_register_boot(RegisterClient& client);

Result<json> store_register_login(RegisterClient& client, const std::string& pin);
Result<json> store_register_logout(RegisterClient& client);

// onboard, settings, catalog; "Unsupported register action" otherwise.
Result<json> store_register_public(RegisterClient& client, const std::string& action, const json& args);

// devices, open, requests, approve, deny (cashier session first);
// "Unsupported device setup action" otherwise.
Result<json> store_pair_admin(RegisterClient& client, const std::string& action, const json& args);

// Enrols a register named `name` that will reach the store at `endpoint`
// and writes its connection, plain compact JSON, to `destination`.
// destination is a page path (absolute, outside protected_dir). The file is
// created first (exclusively, 0600: "Create store configuration: " + cause)
// so that a destination that cannot be written enrols nothing; it is filled
// and synced once the store answered ("Write store configuration: " +
// cause) and removed again when the store refused or could not be reached.
Result<json> store_register_enroll(RegisterClient& client, const std::string& name, const std::string& endpoint,
                                   const std::string& destination, const std::filesystem::path& protected_dir);

}  // namespace vpos
