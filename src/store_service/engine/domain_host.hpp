// What the domain engine's database host functions do, apart from the
// JavaScript around them: one SQL statement, a savepoint action and the
// native sale, each on the operation's shared transaction. Every failure is
// one sentence; the engine hands it to the script as a TypeError whose
// message is the binding layer's "store command"/"result" conversion text
// followed by it (domain_runtime.hpp).
//
// Script SQL is confined to the operation's transaction: a script statement
// is prepared under an SQLite authorizer that refuses BEGIN, COMMIT, END and
// ROLLBACK, every savepoint but the host's own `store_domain` ones, ATTACH
// and DETACH, and a call holds exactly one statement. The authorizer stays
// on the connection once set and lets every other statement be. A statement
// after which SQLite has ended the transaction fails ("... the store
// transaction was ended by the database"), and so does every later one: the
// executor alone begins and ends it.
#pragma once

#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "sales/sale_writer.hpp"
#include "store_service/engine/store_transaction.hpp"

namespace vpos {

inline constexpr const char* kInvalidDomainBindings = "Invalid domain SQL bindings";
inline constexpr size_t kMaxDomainBindingDepth = 128;

// The parameter list: a JSON array (nesting at most 128 deep, nothing after
// it), else "Invalid domain SQL bindings".
Result<json> parse_domain_sql_bindings(std::string_view params);

// __storeSql: runs sql with the bindings ($1 is the first element; an
// integer beyond 64 bits binds as a double). A read returns the rows as a
// JSON array of objects (members in ascending name order); a write returns
// {"lastInsertId":…,"rowsAffected":…}. Failures: the bindings text, or
// "Domain read: " / "Domain write: " and the database's text.
Result<std::string> store_domain_sql(SharedTransaction& tx, std::string_view sql, std::string_view params, bool read);

// __storeTransaction: "begin" (SAVEPOINT store_domain), "commit" (RELEASE
// SAVEPOINT store_domain) or "rollback" (ROLLBACK TO SAVEPOINT store_domain,
// then the RELEASE), each statement through store_domain_sql as a write;
// any other action fails with "Invalid domain transaction action".
Result<> store_domain_transaction(SharedTransaction& tx, std::string_view action);

// __storeSale: decodes the CommitSaleInput text, re-checks every sold line
// against the live catalogue (unless the sale id is recorded already) and
// runs the sale writer on the operation's connection and its kept
// statements, holding the transaction's lock throughout. `session` is the
// store's cashier re-check. Returns the CommitSaleResult JSON text
// ({"saleId","receiptNo","changeGiven"} in that order).
Result<std::string> store_domain_commit_sale(SharedTransaction& tx, std::string_view input, const SaleSession& session);

// __storePinInUse: whether the PIN (its text, normalised like every PIN) is
// one another active employee with system access signs in with; the
// employee `except_id` ("" for a new one) is left out. Nothing is written and
// the PIN is not kept. Every check passes the PIN checks' limiter first.
// Failures: "PIN must be 4-8 digits", "Too many PIN checks; try again in a
// few minutes", or the read's.
Result<bool> store_domain_pin_in_use(SharedTransaction& tx, std::string_view pin, std::string_view except_id);

}  // namespace vpos
