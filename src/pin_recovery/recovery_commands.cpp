/*
 * Runs each PIN recovery step either at the store or on this PC and turns both outcomes into the
 * same JSON reply. A command hands run_step its request body, a decoder for the store's answer,
 * the local step and a reply builder; run_step asks relay_pin_recovery first, and only its nullopt
 * leads on to the local attempt. A local step reaches database, service and machine identifier
 * through an environment built for that one step. Locks are taken in a fixed order: the attempt's
 * mutex first, then DbLock inside the database callbacks.
 */
#include "pin_recovery/recovery_commands.hpp"

#include <type_traits>

#include "db_crypto/connect.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/role_files.hpp"
#include "pin_recovery/recovery_replies.hpp"

namespace vpos {
namespace {

using ordered_json = nlohmann::ordered_json;

// The local database under DbLock: the path first (its refusals pass
// through), then the lock, then the connection.
Result<> with_database(const DesktopRecovery& context, bool writer, std::string_view open_label,
                       const RecoveryDatabaseBody& body) {
  VPOS_TRY_ASSIGN(auto path, resolve_business_database_path(context.business_database_path));
  // Declared before the connection, so that on return the connection is destroyed first and the
  // lock released last; in the other order another thread could get the lock while this connection
  // is still open.
  DbLock::Guard guard = writer ? context.db_lock.write() : context.db_lock.read();
  auto db = sqlite_connect(path);
  if (!db) return wrap(open_label, db.error());
  return body(db->get());
}

// The callbacks hold `context` by reference, so the environment must not outlive it; run_step uses
// it only as a temporary within one call.
RecoveryEnvironment local_environment(const DesktopRecovery& context) {
  RecoveryEnvironment env;
  env.database.read = [&context](std::string_view label, const RecoveryDatabaseBody& body) {
    return with_database(context, false, label, body);
  };
  env.database.write = [&context](std::string_view label, const RecoveryDatabaseBody& body) {
    return with_database(context, true, label, body);
  };
  env.api = context.api ? *context.api : default_maker_api();
  env.machine_id = context.machine_id ? *context.machine_id : machine_uid();
  env.after_reset = [&context]() -> Result<> {
    PinAttemptLimiter& limiter = context.limiter ? *context.limiter : pin_attempt_limiter();
    // The reset is entered in the limiter as a successful PIN attempt, which is what lifts a
    // lockout left by earlier wrong PINs.
    record_pin_attempt(limiter, PinAttempt::success, PinAttemptLimiter::Clock::now());
    // This also moves the generation, so a login that began before the reset, perhaps checked
    // against the old PIN, is refused by open_session_if_current.
    if (context.grant) invalidate_data_access_grants(*context.grant);
    if (context.wake_lan_sync) context.wake_lan_sync();
    return {};
  };
  return env;
}

// A caller that supplies its own slot must supply the same one for all three steps, because verify
// and reset depend on what the request recorded in it.
RecoveryAttemptSlot& slot_of(const DesktopRecovery& context) {
  return context.attempt ? *context.attempt : desktop_recovery_attempt();
}

Result<std::optional<nlohmann::json>> relay(const DesktopRecovery& context, std::string_view action,
                                            const nlohmann::json& body) {
  // A failure of application_data_dir() is passed on inside the Result, and relay_pin_recovery
  // returns it before it looks at any role file.
  return relay_pin_recovery(
      action, body, context.data_dir ? Result<std::filesystem::path>(*context.data_dir) : application_data_dir(),
      context.store_post);
}

ordered_json forgot_json(const ForgotPinResp& r) {
  ordered_json out = ordered_json::object();
  out["expires_in_minutes"] = r.expires_in_minutes;
  out["reason"] = r.reason ? ordered_json(*r.reason) : ordered_json(nullptr);
  return out;
}

ordered_json verify_json(const VerifyResetResp& r) {
  ordered_json out = ordered_json::object();
  out["reset_token"] = r.reset_token;
  return out;
}

// A step's outcome as its reply. A function template of its own, so that the
// branch for the other kind of result is never instantiated (as a generic
// lambda inside run_step, clang checks both branches against Reply).
template <class Reply, class T>
Result<ordered_json> step_reply(Reply& reply, const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  // A void result has no value to hand over, so its reply builder is called without arguments.
  if constexpr (std::is_void_v<T>) return reply();
  else return reply(*result);
}

// One step: at the store when the PC's role says so (its reply decoded),
// else here on the process's attempt, held for the whole step.
template <class DecodeStore, class RunHere, class Reply>
Result<ordered_json> run_step(const DesktopRecovery& context, std::string_view action, const nlohmann::json& body,
                              DecodeStore decode_store, RunHere run_here, Reply reply) {
  // A failed relay returns from here, so a PC that belongs to a store never falls back to its
  // local database when the store refuses or cannot be reached.
  VPOS_TRY_ASSIGN(auto relayed, relay(context, action, body));
  if (relayed) return step_reply(reply, decode_store(*relayed));
  RecoveryAttemptSlot& slot = slot_of(context);
  // Held until the reply is built, so a second local step waits out the first one's service call
  // and then sees the attempt as that step left it.
  std::lock_guard lock(slot.mutex);
  return step_reply(reply, run_here(slot.attempt, local_environment(context)));
}

}  // namespace

RecoveryAttemptSlot& desktop_recovery_attempt() {
  static RecoveryAttemptSlot slot;
  return slot;
}

Result<std::optional<nlohmann::json>> relay_pin_recovery(std::string_view action, const nlohmann::json& body,
                                                         const Result<std::filesystem::path>& data_dir,
                                                         const RecoveryStorePost& store_post) {
  if (!data_dir) return std::unexpected(data_dir.error());
  // This test comes before the action is checked, so on a standalone PC even an unknown action
  // yields nullopt.
  if (!store_register_exists(*data_dir)) return std::optional<nlohmann::json>();
  if (!store_main_exists(*data_dir)) return fail("PIN recovery requires the main PC");
  // The action becomes the end of the route, as in "/v1/pin-recovery/forgot", so only the three
  // known words may pass.
  if (action != "forgot" && action != "verify" && action != "reset") return fail("Unsupported recovery action");
  if (!store_post) return fail("Register is not connected to a store service");
  VPOS_TRY_ASSIGN(auto reply, store_post("/v1/pin-recovery/" + std::string(action), body));
  return std::optional<nlohmann::json>(std::move(reply));
}

Result<ordered_json> pos_forgot_pin(std::string_view email, const DesktopRecovery& context) {
  return run_step(
      context, "forgot", nlohmann::json{{"email", email}},
      [](const nlohmann::json& reply) { return decode_store_forgot_reply(reply); },
      [&](RecoveryAttempt& attempt, const RecoveryEnvironment& env) {
        return request_recovery_code(attempt, env, email);
      },
      forgot_json);
}

Result<ordered_json> pos_verify_pin_reset(std::string_view email, std::string_view otp,
                                          const DesktopRecovery& context) {
  return run_step(
      context, "verify", nlohmann::json{{"email", email}, {"otp", otp}},
      [](const nlohmann::json& reply) { return decode_store_verify_reply(reply); },
      [&](RecoveryAttempt& attempt, const RecoveryEnvironment& env) {
        return verify_recovery_code(attempt, env, email, otp);
      },
      verify_json);
}

// Both the decoder and the local step give a Result without a value, so step_reply takes its void
// branch and the reply is JSON null. A store refusal has already returned as an error from the
// relay.
Result<ordered_json> pos_reset_admin_pin(std::string_view reset_token, std::string_view new_pin,
                                         const DesktopRecovery& context) {
  // Any store reply means success.
  return run_step(
      context, "reset", nlohmann::json{{"resetToken", reset_token}, {"newPin", new_pin}},
      [](const nlohmann::json&) -> Result<> { return {}; },
      [&](RecoveryAttempt& attempt, const RecoveryEnvironment& env) {
        return reset_admin_pin(attempt, env, reset_token, new_pin);
      },
      [] { return ordered_json(nullptr); });
}

}  // namespace vpos
