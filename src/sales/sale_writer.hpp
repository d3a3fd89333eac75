// The sale writer: records one checkout in one SQL transaction.
//
// commit_sale_transaction is shared by both programs. On the desktop the
// native command commit_sale wraps it in its own transaction under DbLock; the
// store server calls it inside the transaction of a register's command, under
// its own write lock. It checks the cashier against the signed-in session,
// answers a repeated checkout attempt (same sale id) from what was recorded,
// validates the cart, checks shift, cashier, permissions, stock and customer
// credit, numbers the receipt, writes the sale with its items, payments, cash
// movements and credit charge, re-arms a cancelled print job when the cashier
// asked for a print, queues the sync snapshots and refreshes the negative-stock
// episodes. It never touches stock: the shift close posts it.
//
// Failures are one sentence, or a statement's label, ": " and SQLite's text.
// Any failure means the caller must roll back: nothing of the sale, no receipt
// number, no print job and no outbox row may survive it.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "common/stmt_cache.hpp"
#include "pos_auth/grant.hpp"
#include "pos_auth/permissions.hpp"
#include "sales/checkout.hpp"
#include "sales/sale_connection.hpp"
#include "sales/sale_input.hpp"

namespace vpos {

// Who is signed in, asked afresh at every check: returns the employee id of
// the current session or the session guard's failure text. The desktop builds
// it from DataAccessGrant and the session token (desktop_sale_session); the
// store server from its cashier session.
struct SaleSession {
  std::function<Result<std::string>()> signed_in_employee;
};

SaleSession desktop_sale_session(DataAccessGrant& grant, std::optional<std::string> session_token);

// The session guard, then "Sale cashier does not match authenticated session"
// when the signed-in employee is not the input's employeeId.
Result<> check_sale_cashier(const SaleSession& session, const CommitSaleInput& input);

inline constexpr const char* kCheckoutAttemptConflict =
    "This checkout attempt was already used for different sale data";

// Runs every step on the caller's open transaction; neither commits nor rolls
// back. `db` must be inside a transaction the caller owns.
Result<CommitSaleResult> commit_sale_transaction(sqlite3* db, const CommitSaleInput& input, const SaleSession& session);
// The same on statements the caller keeps with its connection across sales
// (see common/stmt_cache.hpp): a long-lived connection then prepares the
// writer's statements once instead of on every sale. The one above prepares
// them for its single call.
Result<CommitSaleResult> commit_sale_transaction(StatementCache& statements, const CommitSaleInput& input,
                                                 const SaleSession& session);

// What the desktop start-up hands the command: where the business database
// is (its refusals pass through unchanged; empty means the application's own
// pos.db) and the LAN wake-up called after a committed sale (may be empty
// until LAN sync is running).
struct SaleCommandEnv {
  BusinessDatabasePath business_database_path;
  std::function<void()> notify_lan_sync;
};

// Native command commit_sale {input, sessionToken}. Holds the writer side of
// the connection's DbLock for the whole command and writes through the kept
// connection (sales/sale_connection.hpp). The dispatcher turns the result into JSON with
// commit_sale_result_json (its keys are ordered).
Result<CommitSaleResult> commit_sale(const CommitSaleInput& input, const std::optional<std::string>& session_token,
                                     SaleConnection& connection, DataAccessGrant& data_access,
                                     const SaleCommandEnv& env);

}  // namespace vpos
