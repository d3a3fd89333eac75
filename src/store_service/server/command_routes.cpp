// Business operations of registers, exactly once: POST /v1/commands runs one
// CommandRequest through the executor under the store write lock; POST
// /v1/confirm tells a register that lost a reply whether its operation
// committed and, when it sends the request along, settles an unrecorded id
// as canceled so it can never commit later.
//
// Replies: a committed or refused command is definite (200, or 400 with the
// refusal: nothing was committed); a failed commit is 503, after which the
// register must confirm before it sends the operation again.
#include "common/ids.hpp"
#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "store_service/server/api_transaction.hpp"
#include "store_service/server/handlers.hpp"
#include "store_service/server/wal_checkpoints.hpp"

namespace vpos {
namespace {

constexpr const char* kInvalidCancellation = "Invalid cancellation request";

}  // namespace

Handled handle_command(StoreServerState& s, const HttpRequest& r, CommandRequest request) {
  auto caller = co_await require_store_session(s, r);
  if (!caller) co_return std::unexpected(caller.error());
  // Refused requests do not queue behind running commands.
  if (auto ok = check_store_command_metadata(s.sessions, *caller, request.command); !ok)
    co_return std::unexpected(StoreApiError{ok.error().message, 400});

  auto held = co_await s.write_lock.acquire();
  auto run = [&]() -> StoreCommandResult {
    auto conn = s.pool->acquire();
    if (!conn) return std::unexpected(StoreCommandFailure{StoreCommandFailureKind::refused, conn.error().message});
    WalCheckpoints::Watch log_pages{s.wal_checkpoints, conn->get()};
    StatementCache& cache = conn->statements();
    StatementCache::ResetGuard reset{cache};
    auto teardown_elsewhere = [&s](std::function<void()> teardown) {
      asio::post(s.engine_teardown, std::move(teardown));
    };
    return execute_store_command(cache, s.sessions, *caller, request, {}, teardown_elsewhere);
  };
  // The lock goes as the executor returns, on the engine's thread: its
  // transaction has ended and its connection is back, and the next command
  // need not wait for this one's way back to the I/O thread. The log's
  // checkpoint, when one is due, runs after it.
  auto execute = [&]() -> StoreCommandResult {
    StoreCommandResult outcome = run();
    held.release();
    s.wal_checkpoints.start_if_due(s.pool, *s.blocking);
    return outcome;
  };
  StoreCommandResult outcome = co_await run_blocking(s.engine, execute);

  if (outcome) co_return json{{"operationId", request.operation_id}, {"result", std::move(*outcome)}};
  if (outcome.error().kind == StoreCommandFailureKind::commit_outcome_unknown)
    co_return std::unexpected(store_unavailable());
  co_return std::unexpected(StoreApiError{outcome.error().message, 400});
}

Handled handle_confirm(StoreServerState& s, const HttpRequest& r, ConfirmationBody body) {
  auto caller = co_await require_store_session(s, r);
  if (!caller) co_return std::unexpected(caller.error());
  auto held = co_await s.write_lock.acquire();
  if (!recheck_store_session(s.sessions, caller->session_token, caller->session))
    co_return std::unexpected(store_forbidden());

  co_return co_await with_store_db(s, [&](sqlite3* db) -> ApiResult {
    const std::string& register_id = caller->register_id;
    const std::string& employee_id = caller->session.employee_id;
    return in_store_transaction<json>(db, [&]() -> ApiResult {
      if (!touch_store_register(db, register_id)) return std::unexpected(store_unavailable());

      auto found = sql_row(db, kNoLabel,
                           "SELECT result_json FROM store_operations WHERE id=$1 AND register_id=$2 AND "
                           "employee_id=$3 AND status='completed'",
                           body.operation_id, register_id, employee_id);
      if (!found) return std::unexpected(store_unavailable());
      if (*found) {
        auto result = parse_json_strict((*found)->text(0));
        if (!result) return std::unexpected(store_unavailable());
        return json{{"operationId", body.operation_id}, {"recorded", true}, {"result", std::move(*result)}};
      }

      if (body.request) {
        const CommandRequest& request = *body.request;
        if (request.operation_id != body.operation_id || !is_uuid_text(request.operation_id))
          return std::unexpected(StoreApiError{kInvalidCancellation, 400});
        std::string request_json;
        try {
          request_json = canonical_command_request(request);
        } catch (const json::exception&) {
          return std::unexpected(store_unavailable());
        }
        if (!sql_run(db, kNoLabel,
                     "INSERT INTO store_operations(id,register_id,employee_id,command,request_json,"
                     "result_json,status,created_at) VALUES($1,$2,$3,$4,$5,'null','canceled',$6) "
                     "ON CONFLICT(id) DO NOTHING",
                     body.operation_id, register_id, employee_id, request.command, request_json,
                     format_rfc3339_offset(std::chrono::system_clock::now())))
          return std::unexpected(store_unavailable());
      }
      return json{{"operationId", body.operation_id}, {"recorded", false}, {"result", nullptr}};
    });
  });
}

}  // namespace vpos
