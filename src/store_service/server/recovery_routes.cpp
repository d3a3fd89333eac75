// Administrator PIN recovery at the store, for the main PC only: the same
// three steps as on a standalone PC (pin_recovery/recovery.hpp), run on the
// store's pool, its one attempt and its write lock.
//
// Every step holds the recovery attempt lock from start to reply, the
// recovery service call included. The reset's database write waits for the
// store write lock only after the service has consumed the token, and the
// caller must still be the active main register both before and after that
// wait. A committed reset signs every register's cashier out and lifts the
// PIN lockout. Refusals of the flow are 502 with the flow's own text.
#include <future>

#include "store_service/server/handlers.hpp"

namespace vpos {
namespace {

constexpr uint16_t kRecoveryRefused = 502;

struct StoreRecovery {
  RecoveryEnvironment env;
  bool sessions_unusable = false;
};

// The environment of one step. `ex` is where the write lock is awaited
// from the blocking thread the step runs on.
void build_environment(StoreRecovery& out, StoreServerState& s, const HttpRequest& r, asio::any_io_executor ex) {
  out.env.api = s.maker_api;
  out.env.machine_id = s.machine_id;
  out.env.database.read = [&s](std::string_view label, const RecoveryDatabaseBody& body) -> Result<> {
    auto conn = s.pool->acquire();
    if (!conn) return fail(std::string(label) + ": " + conn.error().message);
    return body(conn->get());
  };
  out.env.database.write = [&s, &r, ex](std::string_view label, const RecoveryDatabaseBody& body) -> Result<> {
    auto main_register = [&]() -> Result<> {
      auto conn = s.pool->acquire();
      if (!conn) return fail(std::string(label) + ": " + conn.error().message);
      auto id = require_main_register_on(conn->get(), r);
      if (!id) return fail(id.error().message);
      return {};
    };
    if (auto ok = main_register(); !ok) return ok;
    AsyncMutex::Guard held = asio::co_spawn(ex, s.write_lock.acquire(), asio::use_future).get();
    if (auto ok = main_register(); !ok) return ok;
    auto conn = s.pool->acquire();
    if (!conn) return fail(std::string(label) + ": " + conn.error().message);
    return body(conn->get());
  };
  out.env.after_reset = [&s, &out]() -> Result<> {
    auto ended = s.sessions.with_lock([&](SessionMaps& maps) {
      for (const auto& [token, session] : maps.sessions) maps.generations.try_emplace(session.register_id, 0);
      maps.sessions.clear();
      for (auto& [id, generation] : maps.generations) ++generation;
    });
    record_pin_attempt(*s.limiter, PinAttempt::success, s.now());
    if (!ended) {
      out.sessions_unusable = true;
      return fail(kStoreUnavailable);
    }
    return {};
  };
}

template <class Step>
Handled run_recovery_step(StoreServerState& s, const HttpRequest& r, Step step) {
  if (auto main = co_await require_main_register(s, r); !main) co_return std::unexpected(main.error());
  auto ex = co_await asio::this_coro::executor;
  auto held = co_await s.recovery_lock.acquire();
  StoreRecovery recovery;
  build_environment(recovery, s, r, ex);
  auto work = [&]() -> ApiResult { return step(s.recovery, recovery.env); };
  ApiResult out = co_await run_blocking(*s.blocking, work);
  if (recovery.sessions_unusable) co_return std::unexpected(store_unavailable());
  co_return out;
}

StoreApiError refused(const Error& e) {
  // The main-register checks inside the reset keep their own reply.
  if (e.message == kStoreAuthorizationRequired) return store_forbidden();
  if (e.message == kStoreUnavailable) return store_unavailable();
  return StoreApiError{e.message, kRecoveryRefused};
}

}  // namespace

Handled handle_recovery_forgot(StoreServerState& s, const HttpRequest& r, RecoveryEmailBody body) {
  co_return co_await run_recovery_step(s, r,
                                       [&](RecoveryAttempt& attempt, const RecoveryEnvironment& env) -> ApiResult {
                                         auto sent = request_recovery_code(attempt, env, body.email);
                                         if (!sent) return std::unexpected(refused(sent.error()));
                                         return json{{"expires_in_minutes", sent->expires_in_minutes},
                                                     {"reason", sent->reason ? json(*sent->reason) : json(nullptr)}};
                                       });
}

Handled handle_recovery_verify(StoreServerState& s, const HttpRequest& r, RecoveryCodeBody body) {
  co_return co_await run_recovery_step(s, r,
                                       [&](RecoveryAttempt& attempt, const RecoveryEnvironment& env) -> ApiResult {
                                         auto verified = verify_recovery_code(attempt, env, body.email, body.otp);
                                         if (!verified) return std::unexpected(refused(verified.error()));
                                         return json{{"reset_token", verified->reset_token}};
                                       });
}

Handled handle_recovery_reset(StoreServerState& s, const HttpRequest& r, RecoveryPinBody body) {
  co_return co_await run_recovery_step(s, r,
                                       [&](RecoveryAttempt& attempt, const RecoveryEnvironment& env) -> ApiResult {
                                         auto reset = reset_admin_pin(attempt, env, body.reset_token, body.new_pin);
                                         if (!reset) return std::unexpected(refused(reset.error()));
                                         return json{{"ok", true}};
                                       });
}

}  // namespace vpos
