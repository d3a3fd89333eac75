// The guards of the store API, run after the body is read and before any
// lock is taken.
//
//   authorize_register     "authorization: Bearer <64 bytes>" whose SHA-256
//                          (lower-case hex) is the credential_hash of an
//                          active register: that register's id.
//   require_main_register  the same, for the active main register only.
//   require_store_session  a register, then "x-vorthane-session": a token of
//                          that register's live cashier session.
//   require_store_admin    a session whose employee is an active
//                          administrator with system access on a store
//                          whose permissions still hold manage_data.
//
// Every refusal is 403 "Store authorization required" and never says which
// part was wrong; a failure inside the store (database, session table) is
// 503. A header whose value holds a byte outside 32..126 other than tab
// counts as absent. Nothing is cached: every request pays one SHA-256 and
// one single-row query.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>

#include "store_service/engine/executor.hpp"
#include "store_service/http/message.hpp"
#include "store_service/server/api.hpp"
#include "store_service/server/state.hpp"

namespace vpos {

template <class T>
using ApiOutcome = std::expected<T, StoreApiError>;

// The header's value when present and made of visible ASCII, space or tab.
const std::string* api_header(const HttpRequest& request, std::string_view lower_name);

// Synchronous forms, on a connection the caller holds.
ApiOutcome<std::string> authorize_register_on(sqlite3* db, const HttpRequest& request);
ApiOutcome<std::string> require_main_register_on(sqlite3* db, const HttpRequest& request);
// Whether the employee is an administrator as require_store_admin asks: 403 or 503.
ApiOutcome<bool> check_store_admin_on(sqlite3* db, const std::string& employee_id);
// The cashier session of a register the caller already authorised.
ApiOutcome<StoreCaller> session_of_register(StoreServerState& state, const std::string& register_id,
                                            const HttpRequest& request);

// fn(sqlite3*) -> ApiOutcome<T> on a pooled connection, on the blocking pool.
// No connection: 503.
template <class F>
asio::awaitable<std::invoke_result_t<F&, sqlite3*>> with_store_db(StoreServerState& state, F fn) {
  using R = std::invoke_result_t<F&, sqlite3*>;
  auto work = [&]() -> R {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(store_unavailable());
    return fn(conn->get());
  };
  co_return co_await run_blocking(*state.blocking, work);
}

asio::awaitable<ApiOutcome<std::string>> authorize_register(StoreServerState& state, const HttpRequest& request);
asio::awaitable<ApiOutcome<std::string>> require_main_register(StoreServerState& state, const HttpRequest& request);
asio::awaitable<ApiOutcome<StoreCaller>> require_store_session(StoreServerState& state, const HttpRequest& request);
asio::awaitable<ApiOutcome<StoreCaller>> require_store_admin(StoreServerState& state, const HttpRequest& request);

}  // namespace vpos
