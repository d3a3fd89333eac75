// The native commands of the session's data access, PIN hashing and sign-in, and PIN recovery: each row of the command
// table with the handler that reads its decoded arguments and states and calls the module's command function. Part of
// the desktop program's command surface (see lib/commands/wiring.hpp), so the modules it calls, which the store server
// links too, never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "pin_auth/authenticate.hpp"
#include "pin_auth/pin.hpp"
#include "pin_auth/pin_checks.hpp"
#include "pin_recovery/recovery_commands.hpp"
#include "store_client/store_request.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "lan_sync/sync_rounds.hpp"
#include "db_crypto/role_files.hpp"

namespace vpos {

namespace {

using namespace wiring;

Result<json> revoke_data_access_cmd(Call& c) { return revoke_data_access(c.state<DAG>(), rollback_of(c)); }
// With `forEmployee` (an employee id, or "" for a new one) the PIN must not be
// another active employee's, a check that passes the PIN checks' limiter;
// without it (the first administrator) nobody else exists to compare with.
Result<json> hash_pin_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto h, c.optional_text("forEmployee")
                              ? hash_pin_for_employee(
                                    c.text("pin"), *c.optional_text("forEmployee"),
                                    [] { return business_database_path(application_data_dir()); }, c.state<DbLock>())
                              : hash_pin(c.text("pin")));
  return json(h);
}
// The login reply's members, in the order the page receives them.
constexpr const char* kAuthenticatedEmployeeMembers[] = {
    "id",         "full_name",  "role",       "active",    "system_access", "access_policy", "denied_permissions",
    "created_at", "updated_at", "deleted_at", "is_synced", "session_token"};

// The object's members in the given order; members not listed follow in
// their own order, so nothing the module adds is lost.
ordered_json in_member_order(const json& object, std::span<const char* const> order) {
  if (!object.is_object()) return ordered_json(object);
  ordered_json out = ordered_json::object();
  for (const char* key : order)
    if (auto it = object.find(key); it != object.end()) out[key] = ordered_json(*it);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = ordered_json(it.value());
  return out;
}

Result<CommandReply> authenticate_pin_cmd(Call& c) {
  PinLoginEnvironment env;
  env.rollback_frontend_transaction = rollback_of(c);
  VPOS_TRY_ASSIGN(auto reply, authenticate_pin(c.text("pin"), c.state<DAG>(), c.state<DbLock>(), env));
  return in_member_order(reply, kAuthenticatedEmployeeMembers);
}

// PIN recovery needs no session. On a main PC its steps go to the store
// with this PC's register credential; the reset ends the open session and
// wakes LAN sync, since the administrator row changed.
DesktopRecovery recovery_context(Call& c) {
  DesktopRecovery context{.db_lock = c.state<DbLock>()};
  context.store_post = [&client = c.state<RegisterClient>()](const std::string& path, const json& body) {
    return store_request(client, "POST", path, std::nullopt, body);
  };
  return context;
}
Result<CommandReply> pos_forgot_pin_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto r, pos_forgot_pin(c.text("email"), recovery_context(c)));
  return r;
}
Result<CommandReply> pos_verify_pin_reset_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto r, pos_verify_pin_reset(c.text("email"), c.text("otp"), recovery_context(c)));
  return r;
}
Result<CommandReply> pos_reset_admin_pin_cmd(Call& c) {
  DesktopRecovery context = recovery_context(c);
  context.grant = &c.state<DAG>();
  context.wake_lan_sync = [&lan = c.state<LSR>()] { notify_lan_sync(lan); };
  VPOS_TRY_ASSIGN(auto r, pos_reset_admin_pin(c.text("resetToken"), c.text("newPin"), context));
  return r;
}

}  // namespace

std::vector<CommandSpec> access_commands() {
  using namespace wiring;
  return {
      {"revoke_data_access", kA, {grant(), tx()}, {}, revoke_data_access_cmd},
      {"hash_pin", kA, {lock()}, {{"pin", T}, {"forEmployee", OT}}, hash_pin_cmd},
      {"authenticate_pin", kA, {grant(), tx(), lock()}, {{"pin", T}}, authenticate_pin_cmd},
      {"pos_forgot_pin", kA, {client(), lock()}, {{"email", T}}, pos_forgot_pin_cmd},
      {"pos_verify_pin_reset", kA, {client(), lock()}, {{"email", T}, {"otp", T}}, pos_verify_pin_reset_cmd},
      {"pos_reset_admin_pin",
       kA,
       {grant(), client(), lock(), lan()},
       {{"resetToken", T}, {"newPin", T}},
       pos_reset_admin_pin_cmd},
  };
}

}  // namespace vpos
